// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Load, faults and hostile input against the real programs, each case in a fresh IPC and
// network namespace. Every case prints its figures as "[figures] ..." lines (and as test
// properties), so a run of the suite also says how much was tried.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "device.h"
#include "fake_agent.h"
#include "program.h"

namespace {
using Clock = std::chrono::steady_clock;

const std::string HEADER = "Content-Type:text/html;charset=UTF-8\n\n";
const std::string NO_REPLY_LINE = "recvfrom()failed mib.\r\n";

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(tt::printable(actual), tt::printable(expected))

// The ARM programs run under qemu-arm at a tenth of the speed; they get lighter loads.
// So does an ARM driver: it is built for the emulated ARM machine, as slow again.
bool under_emulation() { return !tt::program_runner().empty() || sizeof(void*) == 4; }
int scaled_count(int native, int arm) { return under_emulation() ? arm : native; }

// Sanitized programs start several times slower than plain ones.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

void figure(const std::string& name, long long value) {
  std::printf("[figures] %s: %lld\n", name.c_str(), value);
  std::fflush(stdout);
  testing::Test::RecordProperty(name, std::to_string(value));
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

tt::RunSpec set_request(const std::string& query, const char* remote_addr = "127.0.0.1") {
  tt::RunSpec s;
  s.program = "tempcomp_set";
  s.env = {{"QUERY_STRING", query}};
  if (remote_addr) s.env.push_back({"REMOTE_ADDR", remote_addr});
  return s;
}

tt::RunSpec get_request() {
  tt::RunSpec s;
  s.program = "tempcomp_get";
  return s;
}

std::string setting_reply(const std::string& line1, bool ack, int32_t value) {
  return line1 + "\n" + (ack ? "(ACK" : "(NAK") + "\n" + std::to_string(value) + "\n0\n";
}

std::string query_for(int32_t value) { return "name=EMDTempComp&?params=" + std::to_string(value); }

// What the device computes: value * 100 / divisor in wrapping 32-bit arithmetic.
int32_t scaled(int32_t value, int32_t divisor) {
  int32_t product = static_cast<int32_t>(static_cast<uint32_t>(value) * 100u);
  int64_t q = static_cast<int64_t>(product) / divisor;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(q)));
}

// Runs fn(i) for i in [0, n) on `threads` threads.
void parallel_for(int n, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  for (std::thread& t : pool) t.join();
}

// Collects failures from worker threads; the test thread reports them.
struct Failures {
  std::mutex mu;
  std::vector<std::string> list;
  std::atomic<int> count{0};
  void add(const std::string& what) {
    if (count.fetch_add(1) < 10) {
      std::lock_guard<std::mutex> lock(mu);
      list.push_back(what);
    }
  }
  void report() {
    EXPECT_EQ(count.load(), 0);
    for (const std::string& s : list) ADD_FAILURE() << s;
  }
};

std::string describe(const tt::Run& r) {
  std::ostringstream s;
  s << "exit " << r.exit_code << " signal " << r.signal << " out [" << tt::printable(r.out)
    << "] err [" << tt::printable(r.err) << "]";
  return s.str();
}

// ---- A model of the request path, written from the documented algorithm with the
// C library's own scanf and strtoll, to predict exact replies for arbitrary queries.

std::string model_decode(const std::string& in) {
  auto digit = [](unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\\') {
      ++i;
    } else if (c == '%') {
      int d1 = i + 1 < in.size() ? digit(static_cast<unsigned char>(in[i + 1])) : -1;
      int d2 = i + 2 < in.size() ? digit(static_cast<unsigned char>(in[i + 2])) : -1;
      out.push_back(static_cast<char>((16 * d1 + d2) & 0xFF));
      i += 3;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out.substr(0, out.find('\0'));
}

std::string model_escape(const std::string& name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Expected {
  std::string out;     // whole standard output
  bool stores = false; // a valid change: both fields written and a save request sent
  int32_t value = 0;
};

// The reply to `query` on a device with a non-zero divisor and an agent that says ACK.
Expected model_request(const std::string& query) {
  std::string decoded = model_decode(query);
  std::string name(decoded.size() + 1, '\0'), params(decoded.size() + 1, '\0');
  int fields = std::sscanf(decoded.c_str(), "name=%[^&]&?params=%[^&]", name.data(), params.data());
  name.resize(std::strlen(name.c_str()));
  params.resize(std::strlen(params.c_str()));
  Expected e;
  bool ack = true;
  if (fields == 2) {
    long long v = std::strtoll(params.c_str(), nullptr, 10);
    e.value = static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    e.stores = name == "EMDTempComp";
    ack = e.stores;
  }
  e.out = HEADER + setting_reply(fields >= 1 ? model_escape(name) : "", ack, e.value);
  return e;
}

// ---- Helpers for the fault cases.

// An agent in a process of its own, so it can be killed: answers "ACK" after `delay_ms`
// and writes one byte to the returned descriptor for each datagram it has received.
struct ChildAgent {
  pid_t pid = -1;
  int notify = -1;

  explicit ChildAgent(int delay_ms) {
    int p[2];
    int ready[2];
    if (pipe2(p, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      close(ready[0]);
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(4000);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) {
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (write(p[1], "d", 1) != 1) _exit(1);
        if (delay_ms) usleep(static_cast<useconds_t>(delay_ms) * 1000);
        sendto(fd, "ACK", 3, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    close(p[1]);
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
    notify = p[0];
  }
  // Waits up to `seconds` for the next datagram to arrive at the agent.
  bool wait_datagram(double seconds) {
    pollfd f{notify, POLLIN, 0};
    if (poll(&f, 1, static_cast<int>(seconds * 1000)) != 1) return false;
    char c;
    return read(notify, &c, 1) == 1;
  }
  void kill9() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~ChildAgent() {
    kill9();
    if (notify >= 0) close(notify);
  }
};

// Waits for `pid` up to `seconds`; false (and the process still running) on timeout.
bool wait_exit(pid_t pid, double seconds, int& status) {
  auto t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits up to `seconds` until `pid` sleeps in a write(2) or writev(2) (a full pipe): the
// system call it is in, from /proc/PID/syscall, which reads "running" while it runs.
bool blocked_in_write(pid_t pid, double seconds) {
  auto t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -2;
    if (f >> nr && (nr == SYS_write || nr == SYS_writev)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Load: 16 setters x 50 requests, 8 readers and an atomic toggler of the other flag bits.

TEST(Load, ConcurrentSettersReadersAndFlagTogglerLoseNothing) {
  const int setters = 16, per_setter = 50, readers = 8;
  const int32_t divisor = 7;
  tt::make_device(divisor);
  const uint32_t initial_flags = 0x00A50000u;  // touch bit clear; a few of the daemon's bits
  tt::set_cgi_flags(initial_flags);

  // Each request carries its own REMOTE_ADDR, so the agent can tell whose save it got.
  std::mt19937 rng(20240611);
  std::vector<std::vector<int32_t>> values(setters);
  std::map<std::string, int32_t> value_of;
  std::set<int32_t> any_value{0};
  std::set<int32_t> any_scaled{0};
  for (int t = 0; t < setters; ++t)
    for (int i = 0; i < per_setter; ++i) {
      int32_t v = i % 3 == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 2001) - 1000;
      values[t].push_back(v);
      value_of["10.0." + std::to_string(t) + "." + std::to_string(i)] = v;
      any_value.insert(v);
      any_scaled.insert(scaled(v, divisor));
    }

  // At each save the agent looks at the fields and at semaphore 3: the saving run must
  // still hold the semaphore and its own two values must be there, untouched by others.
  struct Snapshot {
    int32_t temp_comp, temp_comp_scaled;
    int semaphore;
  };
  std::vector<Snapshot> at_save;  // only the agent's thread appends, one per datagram
  tt::FakeAgent agent({.delay_ms = 1, .on_request = [&] {
                         at_save.push_back({tt::temp_comp(), tt::temp_comp_scaled(), tt::semaphore_value(248)});
                       }});
  ASSERT_TRUE(agent.ok());

  Failures failures;
  std::atomic<bool> setters_done{false};
  std::atomic<long long> reads{0}, toggles{0}, lost_bits{0}, touch_cleared{0};

  // The toggler: flips random other bits with atomic XOR and checks, at every flip, that
  // the bits it owns are exactly as it left them and that the touch bit, once set, stays.
  std::thread toggler([&] {
    int id = shmget(152, 0, 0);
    auto* base = static_cast<unsigned char*>(shmat(id, nullptr, 0));
    auto* word = reinterpret_cast<uint32_t*>(base + 16);
    std::mt19937 r(7);
    uint32_t mine = initial_flags;
    bool touched = false;
    while (!setters_done.load()) {
      uint32_t mask = (r() | 1u) & ~0x40u;
      uint32_t old = __atomic_fetch_xor(word, mask, __ATOMIC_SEQ_CST);
      if ((old & ~0x40u) != mine) ++lost_bits;
      mine = (old ^ mask) & ~0x40u;
      if (old & 0x40u) touched = true;
      else if (touched) ++touch_cleared;
      ++toggles;
    }
    shmdt(base);
  });

  std::vector<std::thread> reader_threads;
  for (int t = 0; t < readers; ++t)
    reader_threads.emplace_back([&] {
      while (!setters_done.load()) {
        tt::Run r = tt::run(get_request());
        ++reads;
        int32_t d = 0, s = 0, v = 0;
        char tail;
        std::string body = r.out.substr(std::min(r.out.size(), HEADER.size()));
        bool ok = r.exit_code == 0 && r.err.empty() && r.out.compare(0, HEADER.size(), HEADER) == 0 &&
                  std::sscanf(body.c_str(), "%d\n%d\n%d\n%c", &d, &s, &v, &tail) == 3 &&
                  body == std::to_string(d) + "\n" + std::to_string(s) + "\n" + std::to_string(v) + "\n";
        // The reader may see a new temp_comp beside an old temp_comp_scaled, never a
        // value nobody set.
        if (!ok || d != divisor || !any_value.count(v) || !any_scaled.count(s))
          failures.add("read-back: " + describe(r));
      }
    });

  auto t0 = Clock::now();
  std::vector<std::thread> setter_threads;
  for (int t = 0; t < setters; ++t)
    setter_threads.emplace_back([&, t] {
      for (int i = 0; i < per_setter; ++i) {
        std::string addr = "10.0." + std::to_string(t) + "." + std::to_string(i);
        tt::Run r = tt::run(set_request(query_for(values[t][i]), addr.c_str()));
        if (r.exit_code != 0 || !r.err.empty() ||
            r.out != HEADER + setting_reply("EMDTempComp", true, values[t][i]))
          failures.add("setting run " + addr + ": " + describe(r));
      }
    });
  for (std::thread& t : setter_threads) t.join();
  double elapsed = seconds_since(t0);
  setters_done = true;
  for (std::thread& t : reader_threads) t.join();
  toggler.join();
  failures.report();

  // Every request was saved exactly once, each save saw its own values under the lock.
  std::vector<tt::Datagram> got = agent.settle();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(setters * per_setter));
  ASSERT_EQ(at_save.size(), got.size());
  std::set<std::string> seen;
  int out_of_turn = 0, overlapping = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& b = got[i].bytes;
    const std::string prefix = "Web Browser,", suffix = ",saveToFile";
    ASSERT_TRUE(b.size() > prefix.size() + suffix.size() && b.compare(0, prefix.size(), prefix) == 0 &&
                b.compare(b.size() - suffix.size(), suffix.size(), suffix) == 0)
        << tt::printable(b);
    std::string addr = b.substr(prefix.size(), b.size() - prefix.size() - suffix.size());
    ASSERT_TRUE(value_of.count(addr)) << addr;
    EXPECT_TRUE(seen.insert(addr).second) << "saved twice: " << addr;
    int32_t v = value_of[addr];
    if (at_save[i].temp_comp != v || at_save[i].temp_comp_scaled != scaled(v, divisor) ||
        at_save[i].semaphore != 0)
      ++out_of_turn;
    if (got[i].others_waiting) ++overlapping;  // another save arrived while this one was open
  }
  EXPECT_EQ(out_of_turn, 0);
  EXPECT_EQ(overlapping, 0);

  // The end state is the last acknowledged request's.
  EXPECT_EQ(tt::temp_comp(), at_save.back().temp_comp);
  EXPECT_EQ(tt::temp_comp_scaled(), at_save.back().temp_comp_scaled);
  EXPECT_EQ(tt::semaphore_value(248), 1);
  uint32_t flags = tt::cgi_flags();
  EXPECT_TRUE(flags & 0x40u);
  EXPECT_EQ(lost_bits.load(), 0);
  EXPECT_EQ(touch_cleared.load(), 0);
  EXPECT_GT(toggles.load(), 0);

  figure("setting_runs", setters * per_setter);
  figure("read_back_runs", reads.load());
  figure("flag_toggles", toggles.load());
  figure("toggled_bits_lost", lost_bits.load());
  figure("saves_out_of_turn", out_of_turn);
  figure("saves_overlapping_another", overlapping);
  figure("setting_runs_per_second", static_cast<long long>(setters * per_setter / elapsed));
}

// ---------------------------------------------------------------------------------------
// Faults.

// The agent dies while a run waits for its answer and another waits for semaphore 3:
// both answer "(NAK" after their 5-second waits, and the semaphore comes back.
TEST(Faults, AgentKilledMidRun) {
  tt::make_device(10);
  ChildAgent agent(60000);  // receives, never answers in time
  ASSERT_GT(agent.pid, 0);
  auto t0 = Clock::now();
  tt::Child first = tt::start(set_request(query_for(11)));
  ASSERT_TRUE(agent.wait_datagram(10));
  tt::Child second = tt::start(set_request(query_for(22)));
  agent.kill9();
  EXPECT_EQ(tt::semaphore_value(248), 0);  // the first run still holds it
  tt::Run r1 = tt::wait(first, 20);
  double first_done = seconds_since(t0);
  tt::Run r2 = tt::wait(second, 20);
  double second_done = seconds_since(t0);

  EXPECT_BYTES(r1.out, HEADER + NO_REPLY_LINE + setting_reply("EMDTempComp", false, 11));
  EXPECT_BYTES(r2.out, HEADER + NO_REPLY_LINE + setting_reply("EMDTempComp", false, 22));
  EXPECT_EQ(r1.exit_code, 0);
  EXPECT_EQ(r2.exit_code, 0);
  EXPECT_BYTES(r1.err + r2.err, "");
  EXPECT_GE(first_done, 4.9);
  EXPECT_LT(first_done, 9);
  EXPECT_GE(second_done, 9.8);  // it waited for the lock, then its own 5 seconds
  EXPECT_EQ(tt::semaphore_value(248), 1);
  // A change is not undone by a failed save: the later run's values stay.
  EXPECT_EQ(tt::temp_comp(), 22);
  EXPECT_EQ(tt::temp_comp_scaled(), 220);
  figure("agents_killed", 1);
  figure("first_run_ms", static_cast<long long>(first_done * 1000));
  figure("second_run_ms", static_cast<long long>(second_done * 1000));
}

// SIGKILL at random moments of a setting run: semaphore 3 always comes back to 1, each
// field is old or new (temp_comp is written first), and the next run sets both right.
TEST(Faults, SettingRunKilledAtRandomPoints) {
  const int rounds = scaled_count(120, 60);
  const int32_t divisor = 3;
  tt::make_device(divisor);
  // The agent takes a while, so a fair share of kills lands while semaphore 3 is held.
  tt::FakeAgent agent({.delay_ms = scaled_count(3, 20)});
  ASSERT_TRUE(agent.ok());

  // How long a whole run takes here, so kills spread over all of it.
  auto t0 = Clock::now();
  ASSERT_EQ(tt::run(set_request(query_for(1))).exit_code, 0);
  double run_seconds = seconds_since(t0);

  std::mt19937 rng(99);
  int killed = 0, killed_holding_lock = 0, finished = 0, bad = 0;
  int32_t old_value = 1;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    int32_t v = static_cast<int32_t>(rng() % 100000) - 50000;
    int32_t old_scaled = scaled(old_value, divisor);
    std::size_t saves_before = agent.received().size();
    tt::Child c = tt::start(set_request(query_for(v)));
    std::uniform_real_distribution<double> when(0, run_seconds * 1.3);
    std::this_thread::sleep_for(std::chrono::duration<double>(when(rng)));
    kill(c.pid, SIGKILL);
    tt::Run r = tt::wait(c, 20);
    // A save the run sent just before the kill may not be recorded yet: settle.
    bool saved = agent.settle().size() > saves_before;
    if (r.signal == SIGKILL) {
      ++killed;
      if (saved) ++killed_holding_lock;
    } else {
      ++finished;
      EXPECT_BYTES(r.out, HEADER + setting_reply("EMDTempComp", true, v));
    }

    EXPECT_EQ(tt::semaphore_value(248), 1);
    int32_t tc = tt::temp_comp(), ts = tt::temp_comp_scaled();
    bool fields_ok = (tc == old_value || tc == v) && (ts == old_scaled || ts == scaled(v, divisor)) &&
                     !(ts == scaled(v, divisor) && ts != old_scaled && tc != v);
    if (!fields_ok) ++bad;
    EXPECT_TRUE(fields_ok) << tc << " " << ts;

    // The next run repairs whatever the killed one left.
    int32_t w = v + 1;
    tt::Run next = tt::run(set_request(query_for(w)));
    EXPECT_BYTES(next.out, HEADER + setting_reply("EMDTempComp", true, w));
    EXPECT_EQ(tt::temp_comp(), w);
    EXPECT_EQ(tt::temp_comp_scaled(), scaled(w, divisor));
    old_value = w;
  }
  EXPECT_EQ(tt::semaphore_value(248), 1);
  EXPECT_EQ(bad, 0);
  figure("setting_runs_killed", killed);
  figure("killed_while_holding_semaphore_3", killed_holding_lock);
  figure("finished_before_the_kill", finished);
  figure("repair_runs", rounds);
}

// agent_sim killed with SIGKILL while setting runs make it save (the run in flight is
// killed with it, as in a power cut): its file is always one whole save of values that
// were asked for, never torn; a restarted agent_sim goes on from it, and in the end the
// file holds exactly the last acknowledged request.
TEST(Faults, AgentSimKilledDuringSaves) {
  // agent_sim of the same build as the programs (under qemu-arm with the ARM ones).
  const std::string agent_sim_path = tt::program_dir() + "/agent_sim";
  if (access(agent_sim_path.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << agent_sim_path;

  const int rounds = scaled_count(30, 12);
  const int32_t divisor = 9;
  char dir_template[] = "/tmp/tempcomp-agent-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string dir = dir_template, config = dir + "/agent.conf";

  auto start_agent = [&] {
    tt::Child agent = tt::start({.program = "agent_sim",
                                 .args = {"--config", config, "--divisor", std::to_string(divisor)},
                                 .env = {{"PATH", "/usr/bin:/bin"}}});
    std::string err;
    auto t0 = Clock::now();
    while (err.find("agent_sim: listening on 127.0.0.1:4000\n") == std::string::npos && seconds_since(t0) < 10) {
      pollfd p{agent.err_fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[512];
      ssize_t n = read(agent.err_fd, buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(err.find("listening on 127.0.0.1:4000"), std::string::npos) << err;
    return agent;
  };
  // The file: comment lines and the three "key=value" lines, each ended by a line feed.
  auto parse = [](const std::string& text, int32_t& tc, int32_t& ts, int32_t& td) {
    std::istringstream in(text);
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      long long v;
      char k[64], rest;
      if (std::sscanf(line.c_str(), "%63[^=]=%lld%c", k, &v, &rest) != 2) return false;
      std::string key = k;
      if (key == "temp_comp") tc = static_cast<int32_t>(v), found |= 1;
      else if (key == "temp_comp_scaled") ts = static_cast<int32_t>(v), found |= 2;
      else if (key == "temp_comp_divisor") td = static_cast<int32_t>(v), found |= 4;
      else return false;
    }
    return found == 7 && !text.empty() && text.back() == '\n';
  };
  auto read_config = [&] {
    std::ifstream f(config);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  };

  std::mutex mu;
  std::set<int32_t> requested{0};  // every value some run asked to save (0: the start)
  std::mt19937 rng(5);
  int kills = 0, torn = 0, acks = 0, runs_killed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    tt::Child agent = start_agent();

    // Setting runs back to back; when the agent is killed, the run in flight goes too.
    std::atomic<bool> stop{false};
    std::thread load([&] {
      std::mt19937 r(static_cast<unsigned>(round));
      for (int i = 0; i < 200 && !stop; ++i) {
        int32_t v = static_cast<int32_t>(r() % 200001) - 100000;
        {
          std::lock_guard<std::mutex> lock(mu);
          requested.insert(v);
        }
        tt::Child c = tt::start(set_request(query_for(v)));
        int status = 0;
        bool killed = false;
        // Only this thread reaps the child, so the kill below never hits another process.
        while (waitpid(c.pid, &status, WNOHANG) != c.pid) {
          if (stop && !killed) kill(c.pid, SIGKILL), killed = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string out = read_all(c.out_fd);
        close(c.out_fd);
        close(c.err_fd);
        std::lock_guard<std::mutex> lock(mu);
        if (killed) ++runs_killed;
        if (out == HEADER + setting_reply("EMDTempComp", true, v)) ++acks;
      }
    });
    // The kill lands among saves: after this round's first acknowledged one, and then
    // at a random moment of up to a few runs' time (longer under qemu-arm or sanitizers).
    auto acknowledged = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return acks;
    };
    const int acks_before = acknowledged();
    for (auto t0 = Clock::now(); acknowledged() == acks_before && seconds_since(t0) < 30;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(acknowledged(), acks_before) << "no save acknowledged in this round";
    int spread_ms = scaled_count(SANITIZED ? 200 : 40, 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % spread_ms));
    kill(agent.pid, SIGKILL);
    tt::Run gone = tt::wait(agent, 10);
    EXPECT_EQ(gone.signal, SIGKILL);
    ++kills;
    stop = true;
    load.join();
    EXPECT_EQ(tt::semaphore_value(248), 1);

    std::string text = read_config();
    int32_t tc = 0, ts = 0, td = 0;
    bool whole = parse(text, tc, ts, td) && td == divisor && ts == scaled(tc, divisor) && requested.count(tc);
    if (!whole) ++torn;
    EXPECT_TRUE(whole) << tt::printable(text);
  }

  // A last agent_sim starts from the surviving file; one more request, a clean stop, and
  // the file is exactly that request's save.
  tt::Child agent = start_agent();
  tt::Run last = tt::run(set_request(query_for(4321)));
  EXPECT_BYTES(last.out, HEADER + setting_reply("EMDTempComp", true, 4321));
  kill(agent.pid, SIGTERM);
  EXPECT_EQ(tt::wait(agent, 10).exit_code, 0);
  int32_t tc = 0, ts = 0, td = 0;
  EXPECT_TRUE(parse(read_config(), tc, ts, td));
  EXPECT_EQ(tc, 4321);
  EXPECT_EQ(ts, scaled(4321, divisor));
  EXPECT_EQ(td, divisor);
  EXPECT_EQ(tt::temp_comp(), 4321);

  EXPECT_EQ(torn, 0);
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
  figure("agent_sim_killed", kills);
  figure("setting_runs_killed_with_it", runs_killed);
  figure("config_files_checked", kills + 1);
  figure("config_files_torn", torn);
  figure("acknowledged_saves", acks);
}

// Segments (and now and then semaphore 3) removed and made again under running programs:
// every run ends in one of its specified ways, never by a signal.
TEST(Faults, SegmentRemovedAndRecreatedWhileRunsGoOn) {
  const int removals = 300;
  // Pauses as long as a few runs take, so that as many runs overlap each change.
  const int pause_ms = scaled_count(SANITIZED ? 4 : 1, 8);
  const int32_t divisor = 10;
  tt::make_device(divisor);
  tt::FakeAgent agent;
  ASSERT_TRUE(agent.ok());

  std::atomic<bool> done{false};
  Failures failures;
  std::map<std::string, std::atomic<int>> outcomes;
  for (const char* k : {"set_ack", "set_nak_divisor_0", "set_exit_1", "set_semaphore_p_failed",
                        "set_semaphore_v_failed", "get_ok", "get_exit_1"})
    outcomes[k] = 0;

  auto check_set = [&](int32_t v, const tt::Run& r) {
    std::string ack = HEADER + setting_reply("EMDTempComp", true, v);
    std::string nak = HEADER + setting_reply("EMDTempComp", false, v);
    if (r.exit_code == 0 && r.err.empty() && r.out == ack) ++outcomes.at("set_ack");
    else if (r.exit_code == 0 && r.err.empty() && r.out == nak) ++outcomes.at("set_nak_divisor_0");
    else if (r.exit_code == 1 && r.out.empty() && (r.err == "shmget failed\n" || r.err == "shmat failed\n"))
      ++outcomes.at("set_exit_1");
    else if (r.exit_code == 0 && r.err == "semaphore_p failed\n" && r.out == nak)
      ++outcomes.at("set_semaphore_p_failed");
    else if (r.exit_code == 0 && r.err == "semaphore_v failed\n" && (r.out == ack || r.out == nak))
      ++outcomes.at("set_semaphore_v_failed");
    else
      failures.add("setting run: " + describe(r));
  };
  auto check_get = [&](const tt::Run& r) {
    int d, s, v;
    std::string body = r.out.substr(std::min(r.out.size(), HEADER.size()));
    if (r.exit_code == 0 && r.err.empty() && r.out.compare(0, HEADER.size(), HEADER) == 0 &&
        std::sscanf(body.c_str(), "%d\n%d\n%d\n", &d, &s, &v) == 3)
      ++outcomes.at("get_ok");
    else if (r.exit_code == 1 && r.out.empty() && (r.err == "shmget failed\n" || r.err == "shmat failed\n"))
      ++outcomes.at("get_exit_1");
    else
      failures.add("read-back run: " + describe(r));
  };

  std::vector<std::thread> runners;
  for (int t = 0; t < 4; ++t)
    runners.emplace_back([&, t] {
      for (int i = 0; i < 2000 && !done; ++i) {
        int32_t v = t * 10000 + i;
        check_set(v, tt::run(set_request(query_for(v))));
      }
    });
  for (int t = 0; t < 2; ++t)
    runners.emplace_back([&] {
      for (int i = 0; i < 2000 && !done; ++i) check_get(tt::run(get_request()));
    });

  // The remover: a table key (mostly the three the programs use), removed and made
  // again, sometimes too small for a while; semaphore 3 now and then.
  std::mt19937 rng(3);
  const std::vector<tt::SegmentSpec>& table = tt::device_segments();
  int removed = 0, made_small = 0, semaphores_removed = 0;
  for (int i = 0; i < removals; ++i) {
    const int hot[] = {141, 152, 153};
    int key = rng() % 2 ? hot[rng() % 3] : table[rng() % table.size()].key;
    std::size_t size = 0;
    for (const tt::SegmentSpec& s : table)
      if (s.key == key) size = s.size;
    int id = shmget(key, 0, 0);
    if (id != -1 && shmctl(id, IPC_RMID, nullptr) == 0) ++removed;
    bool small = rng() % 8 == 0 && size > 1;
    if (small) {
      ++made_small;
      shmget(key, size / 2, IPC_CREAT | 0666);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms * (rng() % 4)));
      id = shmget(key, 0, 0);
      if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
    shmget(key, size, IPC_CREAT | 0666);
    if (key == 141) tt::set_divisor(divisor);
    if (rng() % 10 == 0) {
      ++semaphores_removed;
      int sid = tt::semaphore_id(248);
      if (sid != -1) semctl(sid, 0, IPC_RMID);
      tt::make_semaphore(248, 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms * (1 + rng() % 4)));
  }
  done = true;
  for (std::thread& t : runners) t.join();
  failures.report();

  // Afterwards the device works as before.
  tt::make_device(divisor);
  tt::make_semaphore(248, 1);
  tt::Run r = tt::run(set_request(query_for(42)));
  EXPECT_BYTES(r.out, HEADER + setting_reply("EMDTempComp", true, 42));
  EXPECT_EQ(tt::temp_comp(), 42);
  EXPECT_EQ(tt::temp_comp_scaled(), 420);

  EXPECT_GT(outcomes.at("set_ack").load(), 0);
  figure("segments_removed", removed);
  figure("segments_made_too_small", made_small);
  figure("semaphores_removed", semaphores_removed);
  for (auto& [k, n] : outcomes) figure(k, n.load());
}

// Standard output closed, a full pipe, a pipe without reader: the programs never die of
// it, and the setting program has done its work and given semaphore 3 back first.
TEST(Faults, StandardOutputClosedOrFull) {
  tt::make_device(10);
  tt::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  int cases = 0;

  // Closed.
  for (int32_t v : {5, 6}) {
    tt::RunSpec s = set_request(query_for(v));
    s.close_stdout = true;
    tt::Run r = tt::run(s);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.signal, 0);
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(tt::temp_comp(), v);
    EXPECT_EQ(tt::temp_comp_scaled(), v * 10);
    ++cases;
  }
  for (tt::RunSpec s : {get_request(), tt::RunSpec{.program = "tempcomp_set"}}) {
    s.close_stdout = true;
    tt::Run r = tt::run(s);
    EXPECT_EQ(r.exit_code, 0) << s.program << ": " << describe(r);
    ++cases;
  }
  EXPECT_EQ(agent.settle().size(), 2u);

  auto full_pipe = [](int p[2]) {
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    for (char c = 'x'; write(p[1], &c, 1) == 1;) {
    }
  };

  // A full pipe whose reader has stopped reading, then goes away (a web server giving up
  // on the client): the run blocks only in its final flush, after the save and after
  // giving back semaphore 3, and ends with status 0 once the reader is gone.
  for (const char* program : {"tempcomp_set", "tempcomp_get"}) {
    SCOPED_TRACE(program);
    int p[2];
    full_pipe(p);
    fcntl(p[1], F_SETFL, 0);  // blocking again, as a web server's pipe is
    tt::RunSpec s = std::string(program) == "tempcomp_set" ? set_request(query_for(77)) : get_request();
    s.stdout_fd = p[1];
    tt::Child child = tt::start(s);
    close(child.out_fd);
    close(p[1]);
    int status = 0;
    EXPECT_TRUE(blocked_in_write(child.pid, 10)) << "it should be blocked in its flush";
    if (s.program == "tempcomp_set") {
      EXPECT_EQ(tt::semaphore_value(248), 1);
      EXPECT_EQ(tt::temp_comp(), 77);
      EXPECT_EQ(tt::temp_comp_scaled(), 770);
    }
    close(p[0]);
    bool exited = wait_exit(child.pid, 10, status);
    if (!exited) kill(child.pid, SIGKILL), waitpid(child.pid, &status, 0);
    EXPECT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status " + std::to_string(WEXITSTATUS(status)));
    EXPECT_BYTES(read_all(child.err_fd), "");
    close(child.err_fd);
    ++cases;
  }

  // A full pipe that refuses at once (non-blocking) and a pipe with no reader at all.
  for (bool no_reader : {false, true}) {
    SCOPED_TRACE(no_reader ? "no reader" : "non-blocking full pipe");
    int p[2];
    full_pipe(p);
    if (no_reader) close(p[0]);
    tt::RunSpec s = set_request(query_for(no_reader ? 88 : 99));
    s.stdout_fd = p[1];
    tt::Child child = tt::start(s);
    close(child.out_fd);
    close(p[1]);
    int status = 0;
    bool exited = wait_exit(child.pid, 10, status);
    if (!exited) kill(child.pid, SIGKILL), waitpid(child.pid, &status, 0);
    EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(tt::temp_comp(), no_reader ? 88 : 99);
    EXPECT_EQ(tt::semaphore_value(248), 1);
    EXPECT_BYTES(read_all(child.err_fd), "");
    close(child.err_fd);
    if (!no_reader) close(p[0]);
    ++cases;
  }
  figure("output_fault_runs", cases);
}

// ---------------------------------------------------------------------------------------
// Hostile input. A malformed request stores nothing and sends nothing.

namespace {
// Runs `queries` (none of them a valid change) in parallel against the model and checks
// that none stored anything.
void expect_replies_store_nothing(const std::vector<std::string>& queries, const char* remote_addr = "1.2.3.4") {
  tt::make_device(10);
  tt::set_temp_comp(1234);
  tt::set_temp_comp_scaled(12340);
  tt::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  Failures failures;
  parallel_for(static_cast<int>(queries.size()), 8, [&](int i) {
    Expected e = model_request(queries[i]);
    if (e.stores) {
      failures.add("not a malformed query: " + tt::printable(queries[i]));
      return;
    }
    tt::Run r = tt::run(set_request(queries[i], remote_addr));
    if (r.exit_code != 0 || !r.err.empty() || r.out != e.out)
      failures.add("query [" + tt::printable(queries[i]) + "] expected [" + tt::printable(e.out) + "] got " +
                   describe(r));
  });
  failures.report();
  EXPECT_EQ(tt::temp_comp(), 1234);
  EXPECT_EQ(tt::temp_comp_scaled(), 12340);
  EXPECT_EQ(tt::semaphore_value(248), 1);
  EXPECT_EQ(agent.settle().size(), 0u);
}

// Runs valid changes one at a time and checks the stored values and the one save each.
void expect_changes(const std::vector<std::string>& queries) {
  tt::make_device(10);
  tt::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  std::size_t saves = 0;
  for (const std::string& q : queries) {
    Expected e = model_request(q);
    ASSERT_TRUE(e.stores) << tt::printable(q);
    tt::set_temp_comp(1234);
    tt::Run r = tt::run(set_request(q));
    EXPECT_BYTES(r.out, e.out) << "query " << tt::printable(q);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(tt::temp_comp(), e.value) << tt::printable(q);
    EXPECT_EQ(tt::temp_comp_scaled(), scaled(e.value, 10));
    ++saves;
    EXPECT_EQ(agent.settle().size(), saves);
  }
  EXPECT_EQ(tt::semaphore_value(248), 1);
}

// The longest value an environment string can hold: the kernel caps each one at
// MAX_ARG_STRLEN (32 pages, 131072 bytes) including "QUERY_STRING=" and the zero byte.
constexpr std::size_t MAX_QUERY = 131072 - sizeof("QUERY_STRING=");
}  // namespace

// A few hand-checked replies: they pin the model that the larger tables rely on.
TEST(BadInput, ModelAgreesWithHandWrittenReplies) {
  struct Case {
    std::string query, line1;
    bool ack;
    int32_t value;
    bool stores;
  } cases[] = {
      {"name=EMDTempComp&?params=25", "EMDTempComp", true, 25, true},
      {"name=EMDTempComp%00&?params=25", "EMDTempComp", true, 0, false},
      {"name=EMD%00TempComp&?params=25", "EMD", true, 0, false},
      {"%00name=EMDTempComp&?params=25", "", true, 0, false},
      {"name=EMDTempComp&?params=%0025", "EMDTempComp", true, 0, false},
      {"name=EMDTempComp&?params=25%00junk", "EMDTempComp", true, 25, true},
      {"name=<b>&?params=1", "&lt;b&gt;", false, 1, false},
      {"name=Foo%0A(ACK%0A25&?params=3", "Foo&#10;(ACK&#10;25", false, 3, false},
      {"name=a%22b%27c%26d&?params=1", "a&quot;b&#39;c", true, 0, false},
      {"name=%26amp;%0D&?params=1", "", true, 0, false},
      {"name=x%3Camp%3B&?params=1", "x&lt;amp;", false, 1, false},
      {"name=EMDTempComp&?params=2147483648", "EMDTempComp", true, INT32_MAX, true},
      {"name=EMDTempComp&?params=-99999999999999999999", "EMDTempComp", true, INT32_MIN, true},
      {"name=EMDTempComp&?params=%20%09-0000000000000000000042x", "EMDTempComp", true, -42, true},
  };
  for (const Case& c : cases) {
    Expected e = model_request(c.query);
    EXPECT_BYTES(e.out, HEADER + setting_reply(c.line1, c.ack, c.value)) << c.query;
    EXPECT_EQ(e.stores, c.stores) << c.query;
  }
}

TEST(BadInput, LongestQueriesTheEnvironmentCanHold) {
  auto fill = [](std::string head, const std::string& unit, const std::string& tail) {
    while (head.size() + unit.size() + tail.size() <= MAX_QUERY) head += unit;
    return head + tail;
  };
  std::vector<std::string> malformed = {
      fill("name=", "A", "&?params=5"),        // a 131 KB name, echoed whole
      fill("name=", "%3C", "&?params=-5"),     // markup that grows fourfold when escaped
      fill("", "x", ""),                       // no field at all
      fill("name=EMDTempComp&?params=", "&", ""),  // no value, a run of separators
      fill("name=EMDTempComp", "\\", "&params=7"),  // backslashes, then no question mark
  };
  for (const std::string& q : malformed) ASSERT_LE(q.size(), MAX_QUERY);
  expect_replies_store_nothing(malformed);
  expect_changes({fill("name=EMDTempComp&?params=", "9", ""),
                  fill("name=EMDTempComp&?params=", " ", "-12") ,
                  fill("name=EMD\\Temp\\Comp&?params=", "\\", "31")});

  // One byte more and no program can be started with it at all.
  tt::Run r = tt::run(set_request(std::string(MAX_QUERY + 1, 'x')));
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("Argument list too long"), std::string::npos) << r.err;
  figure("query_bytes_longest", static_cast<long long>(MAX_QUERY));
  figure("long_queries", static_cast<long long>(malformed.size() + 3));
}

TEST(BadInput, RandomBinaryQueries) {
  const int count = scaled_count(600, 150);
  std::mt19937 rng(11);
  const std::string pieces[] = {"name=", "&?params=", "EMDTempComp", "%", "%0", "%00", "%26", "\\", "&", "?",
                                "<", "'", "\"", "%0A", "%0D", "9", "-"};
  std::vector<std::string> queries;
  while (queries.size() < static_cast<std::size_t>(count)) {
    std::string q = rng() % 2 ? "name=" : "";
    std::size_t len = rng() % 300;
    while (q.size() < len) {
      if (rng() % 4 == 0) q += pieces[rng() % std::size(pieces)];
      else q += static_cast<char>(1 + rng() % 255);  // any byte an environment can hold
    }
    if (!model_request(q).stores) queries.push_back(q);
  }
  expect_replies_store_nothing(queries);
  figure("random_binary_queries", count);
}

// Every escape %00..%FF in the value (a change, or nothing when it decodes to a
// separator or a zero byte) and in the name (never the setting's name).
TEST(BadInput, EveryEscapeInNameAndValue) {
  std::vector<std::string> in_name, value_changes, value_malformed;
  for (int b = 0; b < 256; ++b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, b % 2 ? "%%%02X" : "%%%02x", b);
    in_name.push_back(std::string("name=") + hex + "&?params=1");
    in_name.push_back(std::string("name=EMDTempComp") + hex + "&?params=1");
    std::string v = std::string("name=EMDTempComp&?params=") + hex + "5";
    (model_request(v).stores ? value_changes : value_malformed).push_back(v);
  }
  // %00 and %26 leave no value; every other byte gives a value (its digit, or 0 then 5
  // after white space and signs).
  EXPECT_EQ(value_malformed.size(), 2u);
  in_name.insert(in_name.end(), value_malformed.begin(), value_malformed.end());
  expect_replies_store_nothing(in_name);
  expect_changes(value_changes);
  figure("escapes_tried", static_cast<long long>(in_name.size() + value_changes.size()));
}

TEST(BadInput, NulCuttingMarkupAndHugeNumbers) {
  std::vector<std::string> malformed = {
      "name=EMDTempComp%00&?params=25", "name=EMD%00TempComp&?params=25", "%00name=EMDTempComp&?params=25",
      "name=EMDTempComp&?params=%0025", "name=EMDTempComp&%00?params=25", "name%00=EMDTempComp&?params=25",
      "name=<script>alert(1)</script>&?params=1", "name=%3Cscript%3Ealert(%27x%27)%3C/script%3E&?params=1",
      "name=\"><img src=x onerror=alert(1)>&?params=2", "name=Foo%0A(ACK%0A25&?params=-7",
      "name=Foo%0D%0A(ACK%0D%0A25%0D%0A0&?params=1", "name=&amp;&lt;&?params=1", "name=%26lt;&?params=1",
      "name=EMDTempComp%0A&?params=1", "name=EMDTempComp &?params=1", "name=emdtempcomp&?params=99999999999",
      "name=Foo&?params=-2147483649", "name=Foo&?params=" + std::string(200, '9'),
  };
  std::vector<std::string> changes = {
      "name=EMDTempComp&?params=25%00<script>", "name=EMDTempComp&?params=2147483647",
      "name=EMDTempComp&?params=2147483648", "name=EMDTempComp&?params=-2147483648",
      "name=EMDTempComp&?params=-2147483649", "name=EMDTempComp&?params=" + std::string(200, '9'),
      "name=EMDTempComp&?params=-" + std::string(200, '0') + "1", "name=EMDTempComp&?params=21474837",
      "name=EMDTempComp&?params=-21474837", "name=EMDTempComp&?params=%2B%2B1",
  };
  expect_replies_store_nothing(malformed);
  expect_changes(changes);
  figure("crafted_queries", static_cast<long long>(malformed.size() + changes.size()));
}

// REMOTE_ADDR of every awkward form: up to 233 bytes it is sent exactly; longer does not
// fit the save request, which is then not sent and the run answers "(NAK" (the change,
// as after any failed save, stays).
TEST(BadInput, LongAndOddRemoteAddresses) {
  tt::make_device(10);
  tt::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  std::string binary;
  for (int b = 1; b < 256; ++b) binary += static_cast<char>(b);
  const std::string addrs[] = {
      "", std::string(232, '7'), std::string(233, '7'), std::string(234, '7'), std::string(235, '7'), std::string(4096, '1'), std::string(MAX_QUERY - 1, 'a'),
      "1.2.3.4,5.6.7.8,saveToFile", "::1\n(ACK", "10.0.0.1\r\n", ",,,,", " 127.0.0.1 ", binary.substr(0, 233),
      binary, "%41%00\\",
  };
  int n = 0;
  for (const std::string& addr : addrs) {
    SCOPED_TRACE(tt::printable(addr.substr(0, 40)) + " (" + std::to_string(addr.size()) + " bytes)");
    std::size_t before = agent.received().size();
    int32_t v = 100 + n++;
    tt::Run r = tt::run(set_request(query_for(v), addr.c_str()));
    bool fits = addr.size() <= 233;
    EXPECT_BYTES(r.out, HEADER + setting_reply("EMDTempComp", fits, v));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(tt::temp_comp(), v);
    std::vector<tt::Datagram> got = agent.settle();
    if (fits) {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_BYTES(got.back().bytes, "Web Browser," + addr + ",saveToFile");
    } else {
      EXPECT_EQ(got.size(), before);
    }
    EXPECT_EQ(tt::semaphore_value(248), 1);
  }
  figure("remote_addresses", n);
}

// ---------------------------------------------------------------------------------------
// The touch race made certain: each program runs under a tracer that puts a hardware
// watchpoint on cgi_flags as soon as the program (or qemu-arm for it) has attached its
// segment. At the first access the tracer flips one of the daemon's bits, then lets the
// run go on. A read, OR and write in the program puts the old bit back on every run (the
// write comes after the trap); one atomic OR has already finished when the trap comes
// (natively) or retries its store-exclusive after it (ARM under qemu-arm).
#if defined(__x86_64__)
namespace {
constexpr uint32_t FLIPPED = 0x00010000u;

bool set_watchpoint(pid_t pid, unsigned long address, bool on) {
  auto reg = [](int i) { return offsetof(struct user, u_debugreg) + static_cast<std::size_t>(i) * sizeof(long); };
  if (on && ptrace(PTRACE_POKEUSER, pid, reg(0), address) != 0) return false;
  // DR0 enabled locally, on reads and writes (RW0 = 11) of 4 bytes (LEN0 = 11).
  unsigned long dr7 = on ? (1ul | (3ul << 16) | (3ul << 18)) : 0ul;
  return ptrace(PTRACE_POKEUSER, pid, reg(7), dr7) == 0;
}

struct Traced {
  bool watched = false, flipped = false;
  int status = -1;
};

// Runs `spec` traced: after each system call, when segment 152 is attached, watches its
// flag word; at the watchpoint's trap flips FLIPPED through this process's own mapping.
Traced run_with_touch_stand_in(const tt::RunSpec& spec, uint32_t* word) {
  Traced t;
  tt::ExecLine line = tt::exec_line(spec);
  std::vector<char*>& argv = line.argv;
  std::vector<char*>& envp = line.envp;
  int flags_id = shmget(152, 0, 0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int st;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return t;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool in_call = false;
  int deliver = 0;
  for (;;) {
    long r = ptrace(t.watched ? PTRACE_CONT : PTRACE_SYSCALL, pid, nullptr, deliver);
    deliver = 0;
    if (r != 0 || waitpid(pid, &st, 0) != pid) break;
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      t.status = st;
      return t;
    }
    int sig = WSTOPSIG(st);
    if (sig == (SIGTRAP | 0x80)) {   // a system call's entry or exit
      in_call = !in_call;
      if (in_call) continue;
      user_regs_struct regs{};
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (regs.orig_rax == SYS_shmat && static_cast<int>(regs.rdi) == flags_id &&
          static_cast<long long>(regs.rax) > 0)
        t.watched = set_watchpoint(pid, regs.rax + 16, true);
      if (!t.watched && regs.orig_rax == SYS_shmat && static_cast<int>(regs.rdi) == flags_id) break;
      continue;
    }
    if (sig == SIGTRAP && t.watched && !t.flipped) {
      __atomic_fetch_xor(word, FLIPPED, __ATOMIC_SEQ_CST);
      t.flipped = true;
      set_watchpoint(pid, 0, false);
      ptrace(PTRACE_DETACH, pid, nullptr, 0);
      waitpid(pid, &t.status, 0);
      return t;
    }
    if (sig != SIGTRAP && sig != SIGSTOP) deliver = sig;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &t.status, 0);
  return t;
}
}  // namespace

TEST(Faults, TouchKeepsADaemonBitChangedBetweenItsReadAndItsWrite) {
  struct Case {
    const char* program;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"tempcomp_get", {}},
      {"tempcomp_set", {{"QUERY_STRING", ""}, {"REMOTE_ADDR", "127.0.0.1"}}},   // no field: no save
  };
  for (const Case& c : cases)
    for (uint32_t before : {0x0u, 0x00A50000u, 0xFFFFFFBFu, 0x00010040u}) {
      SCOPED_TRACE(std::string(c.program) + ", flags before 0x" + (std::stringstream() << std::hex << before).str());
      tt::make_device(10);
      tt::set_cgi_flags(before);
      int id = shmget(152, 0, 0);
      ASSERT_GE(id, 0);
      auto* base = static_cast<unsigned char*>(shmat(id, nullptr, 0));
      ASSERT_NE(base, reinterpret_cast<unsigned char*>(-1));
      tt::RunSpec spec;
      spec.program = c.program;
      spec.env = c.env;
      Traced t = run_with_touch_stand_in(spec, reinterpret_cast<uint32_t*>(base + 16));
      shmdt(base);
      ASSERT_TRUE(t.watched) << "the program's attach of segment 152 was not seen";
      ASSERT_TRUE(t.flipped) << "the program never touched cgi_flags";
      EXPECT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0) << "status " << t.status;
      EXPECT_EQ(tt::cgi_flags(), (before ^ FLIPPED) | 0x40u)
          << std::hex << "got 0x" << tt::cgi_flags();
    }
}
#endif
