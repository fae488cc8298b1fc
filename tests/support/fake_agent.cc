// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tt {

namespace {
// Starts every marker of settle(); no program sends a zero byte first.
const std::string MARKER(std::string("\0tt-settle-", 11));

// Address and port go in network byte order, so port 4000 (0x0FA0) is stored as the bytes 0F A0.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}
}  // namespace

FakeAgent::FakeAgent(Script script) : script_(std::move(script)) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(4000);
  // A failed bind leaves fd_ at -1, so ok() is false and no thread starts.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
  // The thread polls and reads fd_, so it must be joined before the descriptor is closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::vector<Datagram> FakeAgent::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return got_;
}

std::vector<Datagram> FakeAgent::settle(double timeout_seconds) {
  unsigned mine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Markers are counted, not matched by number: a second call gets 2 and waits until serve() has
    // taken two.
    mine = ++markers_sent_;
  }
  send_datagram(MARKER + std::to_string(mine), 4000);
  std::unique_lock<std::mutex> lock(mu_);
  // The marker queues behind earlier datagrams and their delays: five with delay_ms 300 hold it
  // back about 1.5 s. On timeout the list so far is returned.
  marker_seen_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                        [&] { return markers_taken_ >= mine; });
  return got_;
}

void FakeAgent::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets an idle thread notice stop_ soon.
    if (poll(&p, 1, 20) <= 0) continue;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so nothing is cut off.
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Datagram d{std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now(), {}};
    if (d.bytes.rfind(MARKER, 0) == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      ++markers_taken_;
      marker_seen_.notify_all();
      continue;
    }
    // Both callbacks run on this thread without mu_ held, so they may call received(); settle()
    // would time out here, since only this thread takes markers.
    if (script_.on_request) script_.on_request();
    if (script_.before_reply) script_.before_reply(ntohs(from.sin_port));
    if (script_.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(script_.delay_ms));
    pollfd queued{fd_, POLLIN, 0};
    // Polled after the delay without waiting, so a datagram that arrived during the delay counts,
    // and so does a marker.
    d.others_waiting = poll(&queued, 1, 0) > 0;
    // Recorded before the answer goes out: a run that got its answer may exit and be
    // checked at once, and its datagram must be in received() by then.
    d.answered = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(std::move(d));
    }
    if (!script_.silent)
      sendto(fd_, script_.reply.data(), script_.reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void send_datagram(const std::string& bytes, int to_port, int from_port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  // With 0 no bind is done, and the kernel picks a free port at sendto().
  if (from_port) {
    sockaddr_in a = loopback(from_port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  sockaddr_in to = loopback(to_port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

}  // namespace tt
