// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// A scripted agent daemon on 127.0.0.1:4000 (inside the test's own network namespace):
// records every datagram it gets and answers each one as told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tt {

struct Datagram {
  std::string bytes;
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point answered;
  bool others_waiting = false;  // another datagram was already queued when this one was answered
};

class FakeAgent {
 public:
  struct Script {
    std::string reply = "ACK";     // sent back to the sender
    bool silent = false;           // answer nothing
    int delay_ms = 0;              // wait this long before answering
    std::function<void()> on_request;  // runs before answering (reads fields, say)
    std::function<void(int sender_port)> before_reply;  // then this, with the asker's port
  };

  explicit FakeAgent(Script script);
  FakeAgent() : FakeAgent(Script{}) {}
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::vector<Datagram> received() const;

  // Everything sent to the agent before this call, once it has been taken: sends the
  // agent a marker of the test's own and waits (up to `timeout_seconds`) until the agent
  // has taken it. The agent takes datagrams in order, so one a program sent earlier is in
  // the list by then, and a program that sent nothing shows as such without a fixed wait.
  // Markers are neither answered nor listed.
  std::vector<Datagram> settle(double timeout_seconds = 10);

 private:
  void serve();
  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable marker_seen_;
  unsigned markers_sent_ = 0, markers_taken_ = 0;
  std::vector<Datagram> got_;
  std::thread thread_;
};

// Sends one datagram to 127.0.0.1:`to_port` from a fresh socket bound to `from_port`
// (0: any), e.g. a foreign datagram aimed at a waiting setting run.
void send_datagram(const std::string& bytes, int to_port, int from_port = 0);

}  // namespace tt
