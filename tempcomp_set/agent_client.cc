// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "agent_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "status.h"

// The receive timeout is the platform's own timeval, whose size follows the time ABI the
// build asks glibc for: two 32-bit words by default, two 64-bit words with _TIME_BITS=64
// (glibc then hands the kernel the 64-bit option, SO_RCVTIMEO_NEW). A build whose layout
// is not the one it claims (a C library that ignores the claim) stops here.
#if defined(__arm__) && defined(__GLIBC__)
#if defined(_TIME_BITS) && _TIME_BITS == 64
inline constexpr std::size_t DEVICE_TIME_BYTES = 8;
#else
inline constexpr std::size_t DEVICE_TIME_BYTES = 4;
#endif
static_assert(sizeof(time_t) == DEVICE_TIME_BYTES,
              "time_t does not match the time ABI the build claims");
static_assert(sizeof(timeval) == 2 * DEVICE_TIME_BYTES,
              "timeval does not match the time ABI the build claims");
#endif

int agent_socket = -1;
sockaddr_in agent_addr;

void agent_socket_open() {
  agent_socket = socket(AF_INET, SOCK_DGRAM, 17);
  if (agent_socket < 0) {
    std::printf("%s\n", "creat sock failed.\r");
    std::exit(1);
  }
  timeval limit{AGENT_TIMEOUT_SECONDS, 0};
  setsockopt(agent_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::memset(&agent_addr, 0, sizeof agent_addr);
  agent_addr.sin_family = AF_INET;
  agent_addr.sin_addr.s_addr = inet_addr(AGENT_HOST);
  agent_addr.sin_port = htons(AGENT_PORT);
}

std::size_t agent_build_request(const char* remote_addr, char (&buf)[AGENT_BUFFER_SIZE]) {
  const char* source = remote_addr ? "Web Browser" : "Shell";
  if (!remote_addr) remote_addr = "----";
  if (std::strlen(remote_addr) > MAX_REMOTE_ADDR) return 0;
  std::memset(buf, 0, sizeof buf);
  int n = std::snprintf(buf, sizeof buf, "%s,%s,", source, remote_addr);
  std::memcpy(buf + n, SAVE_COMMAND.data(), SAVE_COMMAND.size());
  return static_cast<std::size_t>(n) + SAVE_COMMAND.size();
}

bool agent_reply_is_nak(const char (&buf)[AGENT_BUFFER_SIZE]) {
  return buf[0] == 'N' && buf[1] == 'A' && buf[2] == 'K';
}

namespace {
long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool from_agent(const sockaddr_in& from, socklen_t len) {
  return len >= sizeof from && from.sin_family == AF_INET &&
         from.sin_addr.s_addr == agent_addr.sin_addr.s_addr && from.sin_port == agent_addr.sin_port;
}

// Receives into buf, setting aside datagrams from anyone else, until `deadline`.
bool wait_for_reply(char (&buf)[AGENT_BUFFER_SIZE], long long deadline, bool& shortened) {
  for (;;) {
    std::memset(buf, 0, sizeof buf);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(agent_socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
      return false;
    if (from_agent(from, len)) return true;
    // A foreign datagram: keep waiting, but only for what is left of the 5 seconds.
    long long left = deadline - now_ms();
    if (left <= 0) return false;
    timeval rest{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    setsockopt(agent_socket, SOL_SOCKET, SO_RCVTIMEO, &rest, sizeof rest);
    shortened = true;
  }
}

// Receives the daemon's reply into buf until `deadline`; false when the wait ends
// without one. A shortened timeout is put back, so a later call waits 5 seconds again.
bool receive_reply(char (&buf)[AGENT_BUFFER_SIZE], long long deadline) {
  bool shortened = false;
  bool got = wait_for_reply(buf, deadline, shortened);
  if (shortened) {
    timeval limit{AGENT_TIMEOUT_SECONDS, 0};
    setsockopt(agent_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return got;
}
}  // namespace

int agent_save_request() {
  char buf[AGENT_BUFFER_SIZE];
  std::size_t n = agent_build_request(std::getenv("REMOTE_ADDR"), buf);
  if (n == 0) return STATUS_SAVE_FAILED;  // no client address is that long; nothing sent
  long long deadline = now_ms() + AGENT_TIMEOUT_SECONDS * 1000;
  sendto(agent_socket, buf, n, 0, reinterpret_cast<const sockaddr*>(&agent_addr), sizeof agent_addr);
  if (!receive_reply(buf, deadline)) {
    std::printf("%s\n", "recvfrom()failed mib.\r");
    return STATUS_SAVE_FAILED;
  }
  return agent_reply_is_nak(buf) ? STATUS_SAVE_FAILED : STATUS_OK;
}
