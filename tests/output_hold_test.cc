// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The programs hold their whole reply until the end, whatever the C library and the kind
// of standard output: a setting run writes no byte before it has saved, so a web server
// that is slow to read (a stalled pipe) never holds up the save. Each TEST runs in a fresh
// IPC and network namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "device.h"
#include "fake_agent.h"
#include "program.h"

namespace {

const std::string HEADER = "Content-Type:text/html;charset=UTF-8\n\n";

// Bytes the process has passed to write() so far (its own count in /proc, which also
// covers a program run under qemu-arm: the emulator makes the guest's calls itself).
long bytes_written(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

// Everything left in `fd` once every writer has gone (a pty's master ends with EIO).
std::string read_to_end(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) s.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return s;
}

// Standard output for the run: reader end for the test, writer end for the program.
struct Output {
  int reader = -1;
  int writer = -1;
};

// A pipe nobody reads until the run is over (a stalled web server). Under glibc a pipe is
// fully buffered anyway; under musl it is line-buffered until the first flush.
Output stalled_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  return {p[0], p[1]};
}

// A terminal in raw mode (no newline translation, so the bytes stay exact): glibc
// line-buffers a terminal, so this is where a program that leaves its buffering to the C
// library shows under glibc too.
Output raw_terminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave < 0 || tcgetattr(slave, &t) != 0) return {};
  cfmakeraw(&t);
  if (tcsetattr(slave, TCSANOW, &t) != 0) return {};
  return {master, slave};
}

TEST(OutputHold, SettingRunWritesNothingBeforeItHasSaved) {
  struct Case {
    const char* output;
    Output (*make)();
  };
  for (const Case& c : {Case{"stalled pipe", stalled_pipe}, Case{"raw terminal", raw_terminal}}) {
    SCOPED_TRACE(c.output);
    tt::make_device(10);
    Output out = c.make();
    ASSERT_GE(out.reader, 0);

    std::promise<int> pid_known;
    std::shared_future<int> pid = pid_known.get_future().share();
    long written_at_save = -2;
    tt::FakeAgent::Script script;
    // Runs when the save request arrives; the program is waiting for the answer then.
    script.on_request = [&] { written_at_save = bytes_written(pid.get()); };
    tt::FakeAgent agent(script);
    ASSERT_TRUE(agent.ok());

    tt::RunSpec spec;
    spec.program = "tempcomp_set";
    spec.env = {{"QUERY_STRING", "name=EMDTempComp&?params=42"}, {"REMOTE_ADDR", "127.0.0.1"}};
    spec.stdout_fd = out.writer;
    tt::Child child = tt::start(spec);
    ASSERT_GT(child.pid, 0);
    pid_known.set_value(child.pid);
    close(out.writer);
    tt::Run r = tt::wait(child);
    std::string bytes = read_to_end(out.reader);
    close(out.reader);

    ASSERT_EQ(agent.settle().size(), 1u) << "one save request";
    EXPECT_EQ(written_at_save, 0) << "bytes written before the save was answered";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(tt::printable(r.err), "");
    // The same exact bytes as through any capture.
    EXPECT_EQ(tt::printable(bytes), tt::printable(HEADER + "EMDTempComp\n(ACK\n42\n0\n"));
    EXPECT_EQ(tt::temp_comp(), 42);
  }
}

// The reading program's reply is the same bytes on a terminal as through a pipe.
TEST(OutputHold, ReadingRunOnATerminalGivesTheSameBytes) {
  tt::make_device(10);
  tt::set_temp_comp(7);
  tt::set_temp_comp_scaled(70);
  Output out = raw_terminal();
  ASSERT_GE(out.reader, 0);
  tt::RunSpec spec;
  spec.program = "tempcomp_get";
  spec.stdout_fd = out.writer;
  tt::Child child = tt::start(spec);
  ASSERT_GT(child.pid, 0);
  close(out.writer);
  tt::Run r = tt::wait(child);
  std::string bytes = read_to_end(out.reader);
  close(out.reader);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(tt::printable(bytes), tt::printable(HEADER + "10\n70\n7\n"));
}

}  // namespace
