// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The harness itself: what tt::start writes to a program's standard input.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "program.h"

namespace {
// Host programs, not the project's: run by path, without the ARM runner.
tt::Run sh(const std::string& script, std::string input) {
  return tt::run({.program = "/bin/sh", .args = {"-c", script}, .stdin_data = std::move(input)});
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}
}  // namespace

TEST(ProgramStdin, IsWrittenWholeEvenWhenTheProgramReadsLate) {
  // Up to 16 default pipes (64 KiB): the program's copy fills its output pipe before the
  // driver reads any of it, so the whole input must be in the pipe by then.
  for (std::size_t n : {std::size_t{1}, std::size_t{65536}, std::size_t{300000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::string input = pattern(n);
    tt::Run r = sh("exec cat", input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
  }
}

TEST(ProgramStdin, ProgramThatExitsUnreadIsNoFaultOfTheDriver) {
  // More than any pipe holds: the write must meet the closed pipe (EPIPE, SIGPIPE), and
  // the driver lives on to report the program's own status.
  const std::string big(4u << 20, 'x');
  struct Case {
    const char* script;
    int exit_code;
    std::string out;
  } cases[] = {
      {"exit 3", 3, ""},
      {"head -c 5", 0, "xxxxx"},
      {"exec 0<&-; echo closed", 0, "closed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tt::Run r = sh(c.script, big);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
  }
  // Nothing of it is left pending or ignored for later writes of the driver.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}
