// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The save request as the setting program makes it, against a scripted daemon on
// 127.0.0.1:4000 in this test's own network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "agent_client.h"
#include "fake_agent.h"
#include "program.h"
#include "status.h"

namespace {

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(tt::printable(actual), tt::printable(expected))

const std::string RECVFROM_LINE = "recvfrom()failed mib.\r\n";

struct Outcome {
  int result = -1;
  std::string out;   // what the call wrote to standard output
  double seconds = 0;
};

// Calls agent_save_request with standard output sent to a file, so that its printf lines
// can be compared byte for byte.
Outcome save_request() {
  Outcome o;
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  int saved = dup(1);
  dup2(fileno(capture), 1);
  auto t0 = std::chrono::steady_clock::now();
  o.result = agent_save_request();
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::rewind(capture);
  char buf[1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) o.out.append(buf, n);
  std::fclose(capture);
  return o;
}

void set_remote_addr(const char* value) {
  if (value)
    setenv("REMOTE_ADDR", value, 1);
  else
    unsetenv("REMOTE_ADDR");
}

// The fake records a datagram just after answering it: wait for the record.
std::vector<tt::Datagram> wait_for_datagrams(const tt::FakeAgent& agent, std::size_t n) {
  for (int i = 0; i < 200 && agent.received().size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return agent.received();
}

// The local port the client's socket got at its send.
int client_port() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(agent_socket, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends `bytes` to the client from ip:port (an address of 127.0.0.0/8).
void send_from(const char* ip, int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr(ip);
  from.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << ip << ":" << port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(static_cast<uint16_t>(client_port()));
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// 32-bit builds with the 64-bit time ABI: SO_RCVTIMEO is then the kernel's new option
// with a 16-byte timeval, where elsewhere a timeval is two longs.
constexpr bool TIME64_ON_32BIT = sizeof(time_t) > sizeof(long);
#if defined(__arm__) && defined(_TIME_BITS) && _TIME_BITS == 64
constexpr socklen_t EXPECTED_TIMEVAL_BYTES = 16;
#elif defined(__arm__)
constexpr socklen_t EXPECTED_TIMEVAL_BYTES = 8;
#else
constexpr socklen_t EXPECTED_TIMEVAL_BYTES = sizeof(timeval);
#endif
// The value of the kernel's 32-bit option, SO_RCVTIMEO_OLD: two 32-bit words.
struct OldTimeval {
  int32_t sec, usec;
};

// The host program running this one when that is qemu-user, else "". qemu-user answers
// /proc/self/exe with the guest program, but not /proc/thread-self/exe.
std::string qemu_user_host() {
  char path[4096];
  ssize_t n = readlink("/proc/thread-self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string exe(path, static_cast<std::size_t>(n));
  std::string name = exe.substr(exe.rfind('/') + 1);
  return name.rfind("qemu-", 0) == 0 ? exe : "";
}

class AgentClient : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("REMOTE_ADDR");
    agent_socket_open();   // a fresh socket (and local port) per test
  }
};

TEST_F(AgentClient, SocketAddressAndTimeout) {
  ASSERT_GE(agent_socket, 0);
  const unsigned char expected[16] = {0x02, 0x00, 0x0F, 0xA0, 0x7F, 0x00, 0x00, 0x01,
                                      0, 0, 0, 0, 0, 0, 0, 0};
  static_assert(sizeof agent_addr == 16);
  EXPECT_EQ(agent_addr.sin_family, AF_INET);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&agent_addr) + 2, expected + 2, 14), 0);

  if constexpr (TIME64_ON_32BIT) {
    // The kernel also answers the 32-bit option with the same timeout; qemu-user
    // translates that one faithfully, so this holds on every time64 build.
    OldTimeval old{};
    socklen_t old_len = sizeof old;
    ASSERT_EQ(getsockopt(agent_socket, SOL_SOCKET, SO_RCVTIMEO_OLD, &old, &old_len), 0);
    EXPECT_EQ(old_len, sizeof old);
    EXPECT_EQ(old.sec, 5);
    EXPECT_EQ(old.usec, 0);
  }

  timeval t{};
  socklen_t len = sizeof t;
  ASSERT_EQ(getsockopt(agent_socket, SOL_SOCKET, SO_RCVTIMEO, &t, &len), 0);
  // qemu-user (7.2) does not translate the 64-bit option: its setsockopt refuses option 66
  // (glibc then falls back to the 32-bit option 20 with an 8-byte value, as `qemu-arm
  // -strace` shows) and its getsockopt takes 66 for a plain int option.
  if (TIME64_ON_32BIT && len != sizeof t) {
    std::string host = qemu_user_host();
    if (!host.empty())
      GTEST_SKIP() << "qemu-user (" << host << ") does not translate the 64-bit time option "
                   << "SO_RCVTIMEO_NEW (" << SO_RCVTIMEO << "): its getsockopt answered " << len
                   << " bytes instead of " << sizeof t << ". The timeout reads back as 5 s "
                   << "through the 32-bit option above, and the no-reply cases show the "
                   << "5-second bound";
  }
  // The platform's own seconds-and-microseconds value: 8 bytes with 32-bit time, 16 with
  // 64-bit time (and on 64-bit hosts).
  EXPECT_EQ(len, EXPECTED_TIMEVAL_BYTES);
  EXPECT_EQ(t.tv_sec, 5);
  EXPECT_EQ(t.tv_usec, 0);
}

TEST(AgentSocketOpen, NoSocketWritesTheLineAndExits1) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    rlimit none{3, 3};   // descriptors 0, 1, 2 only: socket() fails with EMFILE
    setrlimit(RLIMIT_NOFILE, &none);
    agent_socket_open();
    _exit(99);
  }
  close(out[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_BYTES(got, "creat sock failed.\r\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(AgentClient, SendsTheRequestBytesOnce) {
  const std::string addr233(233, '7');
  struct Case {
    const char* remote_addr;   // nullptr: not set
    std::string bytes;
  } cases[] = {
      {nullptr, "Shell,----,saveToFile"},
      {"", "Web Browser,,saveToFile"},
      {"192.168.1.20", "Web Browser,192.168.1.20,saveToFile"},
      {"1,2,,3", "Web Browser,1,2,,3,saveToFile"},   // commas pass unchanged
      {"----", "Web Browser,----,saveToFile"},
      {addr233.c_str(), "Web Browser," + addr233 + ",saveToFile"},
  };
  // The 21 bytes of a run without the web server, written out.
  EXPECT_BYTES(cases[0].bytes, std::string("\x53\x68\x65\x6C\x6C\x2C\x2D\x2D\x2D\x2D\x2C\x73"
                                           "\x61\x76\x65\x54\x6F\x46\x69\x6C\x65", 21));
  EXPECT_EQ(cases[1].bytes.size(), 23u);
  EXPECT_EQ(cases[5].bytes.size(), 256u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_addr ? c.remote_addr : "(unset)");
    tt::FakeAgent agent;
    ASSERT_TRUE(agent.ok());
    set_remote_addr(c.remote_addr);
    Outcome o = save_request();
    EXPECT_EQ(o.result, STATUS_OK);
    EXPECT_BYTES(o.out, "");
    std::vector<tt::Datagram> got = wait_for_datagrams(agent, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_BYTES(got[0].bytes, c.bytes);
  }
}

TEST_F(AgentClient, AddressTooLongSendsNothingAndFailsAtOnce) {
  for (std::size_t len : {234u, 235u, 4000u}) {
    SCOPED_TRACE(len);
    tt::FakeAgent agent;
    ASSERT_TRUE(agent.ok());
    set_remote_addr(std::string(len, '1').c_str());
    Outcome o = save_request();
    EXPECT_EQ(o.result, STATUS_SAVE_FAILED);
    EXPECT_BYTES(o.out, "");   // no recvfrom line: nothing was awaited
    EXPECT_LT(o.seconds, 1.0);
    EXPECT_EQ(agent.settle().size(), 0u);
  }
}

TEST_F(AgentClient, OnlyTheFirstThreeBytesOfTheReplyCount) {
  struct Case {
    std::string reply;
    int result;
  } cases[] = {
      {"NAK", STATUS_SAVE_FAILED},
      {"NAK, disk full", STATUS_SAVE_FAILED},
      {"NAK" + std::string(297, 'x'), STATUS_SAVE_FAILED},   // 300 bytes, cut to 256
      {"ACK", STATUS_OK},
      {"nak", STATUS_OK},
      {"NA", STATUS_OK},
      {"N", STATUS_OK},
      {"", STATUS_OK},   // an empty datagram
      {std::string("NA\0K", 4), STATUS_OK},
      {" NAK", STATUS_OK},
      {"saved", STATUS_OK},
      {std::string(300, 'A'), STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tt::printable(c.reply.substr(0, 20)) + " (" + std::to_string(c.reply.size()) + " bytes)");
    tt::FakeAgent agent({.reply = c.reply});
    ASSERT_TRUE(agent.ok());
    Outcome o = save_request();
    EXPECT_EQ(o.result, c.result);
    EXPECT_BYTES(o.out, "");
    EXPECT_LT(o.seconds, 4.0);
  }
}

TEST_F(AgentClient, ReplyShorterThanAnEarlierOneIsNotMixedWithIt) {
  // The reply area is cleared before each receive: "NA" after "NAK" still means success.
  {
    tt::FakeAgent agent({.reply = "NAK"});
    EXPECT_EQ(save_request().result, STATUS_SAVE_FAILED);
  }
  tt::FakeAgent agent({.reply = "NA"});
  EXPECT_EQ(save_request().result, STATUS_OK);
}

TEST_F(AgentClient, NoReplyFailsAfterFiveSecondsWithTheLine) {
  for (bool daemon_present : {false, true}) {
    SCOPED_TRACE(daemon_present ? "silent daemon" : "nobody on port 4000");
    std::optional<tt::FakeAgent> agent;
    if (daemon_present) agent.emplace(tt::FakeAgent::Script{.silent = true});
    Outcome o = save_request();
    EXPECT_EQ(o.result, STATUS_SAVE_FAILED);
    EXPECT_BYTES(o.out, RECVFROM_LINE);
    EXPECT_GE(o.seconds, 4.9);
    EXPECT_LT(o.seconds, 8.0);
  }
}

TEST_F(AgentClient, ForeignDatagramIsIgnoredThenTheReplyCounts) {
  struct Case {
    const char* ip;
    int port;
    std::string foreign, reply;
    int result;
  } cases[] = {
      {"127.0.0.1", 4001, "NAK", "ACK", STATUS_OK},           // another port
      {"127.0.0.1", 4001, "ACK", "NAK", STATUS_SAVE_FAILED},
      {"127.0.0.2", 4000, "NAK", "ACK", STATUS_OK},           // another address, same port
      {"127.0.0.2", 4000, "ACK", "NAK", STATUS_SAVE_FAILED},
      // An empty reply leaves the buffer as the receive found it: cleared, not "NAK".
      {"127.0.0.1", 4001, "NAK", "", STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port) + " says " + c.foreign);
    tt::FakeAgent agent({.reply = c.reply,
                         .delay_ms = 300,
                         .on_request = [&] { send_from(c.ip, c.port, c.foreign); }});
    ASSERT_TRUE(agent.ok());
    Outcome o = save_request();
    EXPECT_EQ(o.result, c.result);
    EXPECT_BYTES(o.out, "");
    EXPECT_GE(o.seconds, 0.25);   // it waited for the real reply
    EXPECT_LT(o.seconds, 4.0);
  }
}

TEST_F(AgentClient, ForeignDatagramsDoNotExtendTheWait) {
  {
    // The daemon never answers; others keep sending until 4.5 s after the request. If
    // each of them restarted the 5 seconds the wait would last past 9 s.
    tt::FakeAgent agent({.silent = true, .on_request = [] {
      for (int ms : {500, 1000, 1000, 1000, 1000}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        send_from("127.0.0.1", 4001, "ACK");
      }
    }});
    ASSERT_TRUE(agent.ok());
    Outcome o = save_request();
    EXPECT_EQ(o.result, STATUS_SAVE_FAILED);
    EXPECT_BYTES(o.out, RECVFROM_LINE);
    EXPECT_GE(o.seconds, 4.9);
    EXPECT_LT(o.seconds, 8.0);
  }
  // The shortened timeout does not stay on the socket: the next call waits 5 s again.
  Outcome next = save_request();
  EXPECT_EQ(next.result, STATUS_SAVE_FAILED);
  EXPECT_BYTES(next.out, RECVFROM_LINE);
  EXPECT_GE(next.seconds, 4.9);
  EXPECT_LT(next.seconds, 8.0);
}

}  // namespace
