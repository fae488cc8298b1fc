// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// agent_sim, the development agent daemon, run as a real process (native or ARM under
// qemu-arm) in this test's own IPC and network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both sides go through tt::printable first, so the comparison and its failure message use the
// same rendering. As a macro it reports a failure at the line of the test that used it.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(tt::printable(actual), tt::printable(expected))

// The final newline is part of the text, so a match means the whole line has arrived. It is looked
// for in standard error, where the daemon logs.
const std::string READY = "agent_sim: listening on 127.0.0.1:4000\n";

// The exact file a save is expected to leave, comment line included. config_text(-7, -70, 10) ends
// in temp_comp=-7, temp_comp_scaled=-70 and temp_comp_divisor=10, each on its own line with a
// final line feed.
std::string config_text(int32_t temp_comp, int32_t scaled, int32_t divisor) {
  return "# agent_sim configuration, rewritten on every save\ntemp_comp=" + std::to_string(temp_comp) +
         "\ntemp_comp_scaled=" + std::to_string(scaled) + "\ntemp_comp_divisor=" + std::to_string(divisor) + "\n";
}

// Keeps a file that cannot be opened (nullopt) apart from an empty one (""). The tests turn
// nullopt into "(none)", which no expected text equals, so a missing file fails the comparison.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A daemon
  // started on the next line finds the complete text.
  std::ofstream(p, std::ios::binary) << text;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A folder of its own for each test, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "agent_sim_test.XXXXXX").string();
    // mkdtemp replaces the six X's inside t's own buffer, so t holds the real folder name once it
    // returns.
    path_ = mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    // One test takes away the write permission of its folder. Giving it back first lets remove_all
    // succeed even when that test stopped halfway. The error_code forms keep the destructor from
    // throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// One agent_sim process. Its standard output and error are read all the time (it logs
// a line per request, and a full pipe would stall it).
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args, bool drop_dac_override = false) {
    tt::RunSpec spec{.program = "agent_sim", .args = std::move(args)};
    spec.drop_dac_override = drop_dac_override;
    child_ = tt::start(spec);
    // Started in the constructor body, after child_ is filled in, because the thread polls its
    // descriptors straight away. By then the mutex, the condition variable and the buffers
    // declared after reader_ exist too.
    reader_ = std::thread([this] { read_output(); });
  }
  ~Daemon() {
    // Covers tests that leave early through a failed ASSERT as well as those that never stop the
    // daemon. Going through finish() also joins the reader; destroying a thread that is still
    // joinable would end the whole test program.
    if (!reaped_) {
      kill(child_.pid, SIGKILL);
      finish();
    }
  }

  // Waits for the ready line; false when it exited or took too long.
  bool ready(double timeout_seconds = 20) { return wait_for(READY, timeout_seconds); }

  // Waits until `text` has been logged `times` times in all.
  bool wait_for_count(const std::string& text, int times, double timeout_seconds = 10) {
    auto count = [&] {
      int n = 0;
      for (std::size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + 1)) ++n;
      return n;
    };
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                        [&] { return count() >= times || eof_; }) &&
           count() >= times;
  }

  // Searches all of the log since the start, so a line that arrived before the call counts as
  // well. To wait for a particular request, pass text that no earlier request has logged.
  bool wait_for(const std::string& text, double timeout_seconds = 10) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait also ends at end of output, so a daemon that died at start fails at once instead of
    // using up the timeout. The second find then tells the two reasons for waking apart; the lock
    // is still held for it.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                        [&] { return err_.find(text) != std::string::npos || eof_; }) &&
           err_.find(text) != std::string::npos;
  }

  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  int pid() const { return child_.pid; }

  // Sends `sig` and waits for the end; the run's whole output and status.
  tt::Run stop(int sig = SIGTERM, double timeout_seconds = 20) {
    // The status is not looked at here: finish() reports whether the process exited or was ended
    // by a signal, so the caller can check that the daemon handled `sig` itself.
    kill(child_.pid, sig);
    return finish(timeout_seconds);
  }

  // Waits for the process to end by itself.
  tt::Run finish(double timeout_seconds = 20) {
    tt::Run r;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The end is seen as both pipes closing, which the reader reports through eof_. A process
      // still running at the timeout is killed, so that the join and waitpid below cannot hang;
      // the result then shows SIGKILL in r.signal.
      if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] { return eof_; }))
        kill(child_.pid, SIGKILL);
    }
    // The lock must be released by now, since the reader takes it to store its last bytes and set
    // eof_. After the join no other thread touches out_ and err_, so they are copied below without
    // locking.
    reader_.join();
    int status = 0;
    waitpid(child_.pid, &status, 0);
    // From here the pid may be given to another process, so the destructor must not signal it any
    // more.
    reaped_ = true;
    // Closed after the join, because until then the reader may still be polling these descriptors.
    close(child_.out_fd);
    close(child_.err_fd);
    r.out = out_;
    r.err = err_;
    // At most one of the two fields is set and the other keeps its default. That is why a clean
    // stop can be checked as exit_code 0 together with signal 0.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }

 private:
  void read_output() {
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      // poll skips an entry whose descriptor is -1 and reports no events for it. A pipe that has
      // ended is masked this way; otherwise its hang-up would be reported again on every round and
      // the loop would spin.
      pollfd fds[2] = {{open[0] ? child_.out_fd : -1, POLLIN, 0}, {open[1] ? child_.err_fd : -1, POLLIN, 0}};
      if (poll(fds, 2, 1000) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A closed pipe may report POLLHUP without POLLIN. It has to be read all the same, because
        // the read returning 0 is what marks that pipe as finished.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // Taken after the read, so a test thread in wait_for() or err() is never held up by pipe
        // input.
        std::lock_guard<std::mutex> lock(mu_);
        if (n <= 0)
          open[i] = false;
        else
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        // Every chunk wakes the waiters, which search the whole text again. A line split over two
        // reads is therefore found once its second half is in.
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Set after both pipes have ended, so whoever sees eof_ also sees the complete output.
    eof_ = true;
    cv_.notify_all();
  }

  tt::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  // eof_ is shared with the reader and guarded by mu_, like out_ and err_ while the reader runs.
  // reaped_ belongs to the test's own thread and needs no lock.
  bool eof_ = false;
  bool reaped_ = false;
};

sockaddr_in daemon_address() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(4000);
  return a;
}

// Sends one datagram to 127.0.0.1:4000 from a fresh socket and returns the answer, or
// nothing when none comes within `timeout_ms`.
std::optional<std::string> ask(const std::string& bytes, int timeout_ms = 5000) {
  // With a new socket, and so a new local port, per call, a late answer to an earlier request
  // cannot be taken for the answer to this one.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = daemon_address();
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::optional<std::string> answer;
  if (poll(&p, 1, timeout_ms) == 1) {
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // An empty datagram is an answer too: n is 0 and the result is "", not nullopt.
    if (n >= 0) answer = std::string(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

// Three fields separated by commas: source, remote address and command. The values to save are not
// in the request; the daemon takes them from shared memory, so tests set them there before asking.
const std::string SAVE = "Web Browser,192.168.1.20,saveToFile";

// Bytes waiting in the receive queue of 127.0.0.1:4000 (this namespace's /proc/net/udp),
// or -1 when no such socket is listed.
long daemon_queue_bytes() {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);   // the header
  while (std::getline(udp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    if (in >> slot >> local >> remote >> state >> queues && local == "0100007F:0FA0")
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Waits until the daemon has taken every datagram sent to it so far (it may still be
// handling the last one).
bool daemon_took_everything(double seconds = 10) {
  for (auto t0 = Clock::now(); seconds_since(t0) < seconds;) {
    // Just 0 counts. A result of -1, no such socket, keeps the loop going until the time is up, so
    // a daemon that has gone is not mistaken for one that has caught up.
    if (daemon_queue_bytes() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool on_arm() { return !tt::program_runner().empty(); }

TEST(AgentSim, StartCreatesSegmentsSemaphoresAndDivisor) {
  TempDir dir;
  const std::string conf = (dir / "a.conf").string();
  {
    Daemon d({"--config", conf});
    ASSERT_TRUE(d.ready()) << d.err();
    // Sizes are checked against the shared table of segments, so a segment created too small or
    // too large fails here with its key.
    for (const tt::SegmentSpec& s : tt::device_segments()) EXPECT_EQ(tt::segment_size(s.key), s.size) << s.key;
    EXPECT_EQ(tt::semaphore_value(245), 1);
    EXPECT_EQ(tt::semaphore_value(246), 0);
    EXPECT_EQ(tt::semaphore_value(247), 1);
    EXPECT_EQ(tt::semaphore_value(248), 1);
    EXPECT_EQ(tt::temp_comp_divisor(), 10);
    EXPECT_EQ(tt::temp_comp(), 0);
    EXPECT_EQ(tt::temp_comp_scaled(), 0);
    EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(0, 0, 10));   // written at start
    tt::Run r = d.stop();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_BYTES(r.out, "");
  }
  // Left behind by someone else: wrong semaphore values, a zero divisor, a touched flag.
  tt::make_semaphores(0, 5, 0, 0);
  // The first daemon ended with its block, which freed port 4000 but left the IPC objects. The
  // second start must therefore work on existing segments and semaphores: it puts the semaphores
  // back to 1, 0, 1, 1 and replaces the zero divisor with 10.
  tt::set_divisor(0);
  tt::set_cgi_flags(0x41);
  Daemon d({"--config", conf});
  ASSERT_TRUE(d.ready()) << d.err();
  EXPECT_EQ(tt::semaphore_value(245), 1);
  EXPECT_EQ(tt::semaphore_value(246), 0);
  EXPECT_EQ(tt::semaphore_value(247), 1);
  EXPECT_EQ(tt::semaphore_value(248), 1);
  EXPECT_EQ(tt::temp_comp_divisor(), 10);
  EXPECT_EQ(tt::cgi_flags(), 0x41u);   // not the daemon's to reset here
}

TEST(AgentSim, SaveWritesTheFileAndAnswersAck) {
  TempDir dir;
  const fs::path conf = dir / "agent.conf";
  Daemon d({"--config", conf.string()});
  ASSERT_TRUE(d.ready()) << d.err();
  tt::set_temp_comp(-7);
  tt::set_temp_comp_scaled(-70);
  EXPECT_EQ(ask(SAVE).value_or("(none)"), "ACK");
  EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(-7, -70, 10));
  // A save goes through a second file with .tmp added to the name, which is renamed onto the real
  // one. None may be left over after a success.
  EXPECT_FALSE(fs::exists(conf.string() + ".tmp"));
  // The expected text stops after the peer's address, because the port that follows is picked by
  // the kernel for each socket.
  EXPECT_TRUE(d.wait_for("agent_sim: request source=\"Web Browser\" remote=\"192.168.1.20\" "
                         "command=\"saveToFile\" result=ACK temp_comp=-7 temp_comp_scaled=-70 temp_comp_divisor=10 peer=127.0.0.1:"))
      << d.err();

  // The command is the field after the last comma, so commas in the address are fine.
  tt::set_temp_comp(INT32_MIN);
  tt::set_temp_comp_scaled(INT32_MAX);
  EXPECT_EQ(ask("Web Browser,1,2,,3,saveToFile").value_or("(none)"), "ACK");
  EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(INT32_MIN, INT32_MAX, 10));
  EXPECT_TRUE(d.wait_for("source=\"Web Browser\" remote=\"1,2,,3\" command=\"saveToFile\" result=ACK")) << d.err();
  EXPECT_EQ(ask("Shell,----,saveToFile").value_or("(none)"), "ACK");
  EXPECT_TRUE(d.wait_for("source=\"Shell\" remote=\"----\" command=\"saveToFile\" result=ACK")) << d.err();
}

TEST(AgentSim, AnythingElseGetsNakAndSavesNothing) {
  TempDir dir;
  const fs::path conf = dir / "agent.conf";
  Daemon d({"--config", conf.string()});
  ASSERT_TRUE(d.ready()) << d.err();
  // Differs from the 0 written at start, so a save made by mistake would show up in the file
  // comparison below.
  tt::set_temp_comp(99);
  // Mostly near misses: too few fields, another letter case, a trailing line feed, a trailing
  // comma that makes the last field empty, a trailing zero byte. The request text is 21 bytes, so
  // the explicit length 22 keeps that zero in the string.
  const std::string others[] = {
      "", "saveToFile", "Shell,saveToFile", "Shell,----,savetofile", "Shell,----,saveToFile\n",
      "Shell,----,saveToFile,", "Shell,----,loadFromFile", std::string("Shell,----,saveToFile\0", 22),
      "\x01\xff\"\\",
  };
  for (const std::string& o : others) {
    SCOPED_TRACE(tt::printable(o));
    EXPECT_EQ(ask(o).value_or("(none)"), "NAK");
  }
  EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(0, 0, 10));
  EXPECT_TRUE(d.wait_for("command=\"savetofile\" result=NAK reason=\"unknown command\"")) << d.err();
  // Unprintable bytes are escaped, so one request stays one log line.
  EXPECT_TRUE(d.wait_for("source=\"\\x01\\xff\\\"\\\\\" remote=\"\" command=\"\" result=NAK")) << d.err();
  EXPECT_TRUE(d.wait_for("command=\"saveToFile\\x0a\" result=NAK")) << d.err();
}

TEST(AgentSim, RestartLoadsTheSavedValues) {
  TempDir dir;
  const std::string conf = (dir / "agent.conf").string();
  {
    Daemon d({"--config", conf});
    ASSERT_TRUE(d.ready()) << d.err();
    tt::set_temp_comp(25);
    tt::set_temp_comp_scaled(250);
    ASSERT_EQ(ask(SAVE).value_or("(none)"), "ACK");
    EXPECT_EQ(d.stop().exit_code, 0);
  }
  // The segments stay (no --remove-ipc); scribble over them so only the file can restore.
  tt::set_temp_comp(1);
  tt::set_temp_comp_scaled(2);
  tt::set_divisor(3);
  {
    Daemon d({"--config", conf});
    ASSERT_TRUE(d.ready()) << d.err();
    EXPECT_EQ(tt::temp_comp(), 25);
    EXPECT_EQ(tt::temp_comp_scaled(), 250);
    EXPECT_EQ(tt::temp_comp_divisor(), 10);
    EXPECT_TRUE(d.wait_for("agent_sim: " + conf + " loaded: temp_comp=25 temp_comp_scaled=250 temp_comp_divisor=10\n"));
    EXPECT_EQ(d.stop(SIGINT).exit_code, 0);
  }
  {
    // --divisor wins over the file and goes into it at once.
    Daemon d({"--config", conf, "--divisor", "-4"});
    ASSERT_TRUE(d.ready()) << d.err();
    EXPECT_EQ(tt::temp_comp_divisor(), -4);
    EXPECT_EQ(tt::temp_comp(), 25);
    // No save was requested in this block, so the new divisor can have reached the file only
    // during the start.
    EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(25, 250, -4));
  }
  // Without --divisor the stored one is kept. A hand-edited file loads too.
  write_file(conf, "temp_comp=5\n\n# note\ntemp_comp_divisor=7\ntemp_comp_scaled=71\n");
  Daemon d({"--config", conf});
  ASSERT_TRUE(d.ready()) << d.err();
  EXPECT_EQ(tt::temp_comp_divisor(), 7);
  EXPECT_EQ(tt::temp_comp(), 5);
  EXPECT_EQ(tt::temp_comp_scaled(), 71);
  // A start that changes no value leaves the file byte for byte as it was, with the user's
  // comment, blank line and order of keys. Compare the case above, where --divisor made the daemon
  // rewrite it.
  EXPECT_BYTES(read_file(conf).value_or("(none)"), "temp_comp=5\n\n# note\ntemp_comp_divisor=7\ntemp_comp_scaled=71\n");
}

TEST(AgentSim, DefaultConfigIsInTheWorkingFolder) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());   // the daemon inherits it
  Daemon d({});
  // The working folder belongs to the whole test process. It is put back before the ASSERT, which
  // could otherwise return while the process still sits in a folder about to be removed.
  fs::current_path(before);
  ASSERT_TRUE(d.ready()) << d.err();
  tt::set_temp_comp(12);
  EXPECT_EQ(ask(SAVE).value_or("(none)"), "ACK");
  EXPECT_BYTES(read_file(dir / "agent_sim.conf").value_or("(none)"), config_text(12, 0, 10));
}

TEST(AgentSim, SaveIntoUnwritableFolderAnswersNakAndKeepsTheOldFile) {
  TempDir dir;
  const fs::path conf = dir / "agent.conf";
  // Without CAP_DAC_OVERRIDE the folder's mode counts for the daemon, as for a normal user.
  Daemon d({"--config", conf.string()}, /*drop_dac_override=*/true);
  ASSERT_TRUE(d.ready()) << d.err();
  tt::set_temp_comp(25);
  tt::set_temp_comp_scaled(250);
  ASSERT_EQ(ask(SAVE).value_or("(none)"), "ACK");
  const std::string old_text = config_text(25, 250, 10);
  EXPECT_BYTES(read_file(conf).value_or("(none)"), old_text);

  // Mode 0555. Creating the .tmp file and renaming it need write permission on the folder, not on
  // agent.conf, so this is what makes the save fail.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // New values, so that the old text still being there proves that nothing was written.
  tt::set_temp_comp(26);
  tt::set_temp_comp_scaled(260);
  EXPECT_EQ(ask(SAVE).value_or("(none)"), "NAK");
  EXPECT_BYTES(read_file(conf).value_or("(none)"), old_text);
  EXPECT_FALSE(fs::exists(conf.string() + ".tmp"));
  EXPECT_TRUE(d.wait_for("result=NAK reason=\"cannot create " + conf.string() + ".tmp: Permission denied\"")) << d.err();

  // A folder that is no folder any more fails the same way.
  fs::permissions(dir.path(), fs::perms::owner_all);
  fs::rename(dir.path() / "agent.conf", dir.path() / "kept.conf");
  // This time the .tmp file can be created and the failure comes at the rename. The check below
  // shows that the daemon then removes its .tmp file.
  fs::create_directory(conf);   // the file's name is now a folder: rename onto it fails
  EXPECT_EQ(ask(SAVE).value_or("(none)"), "NAK");
  EXPECT_FALSE(fs::exists(conf.string() + ".tmp"));
  fs::remove(conf);

  // Writable again: the next save goes through.
  EXPECT_EQ(ask(SAVE).value_or("(none)"), "ACK");
  EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(26, 260, 10));
}

TEST(AgentSim, KillDuringManySavesNeverLeavesATornFile) {
  TempDir dir;
  const std::string conf = (dir / "agent.conf").string();
  // Values of one width, so that a cut-off number or line cannot pass for a whole one.
  const std::regex whole(
      "# agent_sim configuration, rewritten on every save\n"
      "temp_comp=1[0-9]{8}\ntemp_comp_scaled=2[0-9]{8}\ntemp_comp_divisor=10\n");
  // The first round also needs a file that fits the pattern, in case the kill comes early. Later
  // rounds start from whatever the previous kill left.
  write_file(conf, config_text(100000000, 200000000, 10));
  const int rounds = on_arm() ? 8 : 20;
  int saves = 0;
  unsigned seed = 12345;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Daemon d({"--config", conf});
    ASSERT_TRUE(d.ready()) << d.err();   // it loaded the file the last kill left
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to = daemon_address();
      // With j below 100000 the values stay at or under 100099999 and 200099999, so they keep the
      // nine digits the pattern asks for. The thread never reads the answers; it just keeps
      // requests coming.
      for (int j = 0; !stop && j < 100000; ++j) {
        tt::set_temp_comp(100000000 + j);
        tt::set_temp_comp_scaled(200000000 + j);
        sendto(fd, SAVE.data(), SAVE.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (j % 8 == 7) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      close(fd);
    });
    // The kill lands among saves: after the first one, at a random moment of the next ones.
    EXPECT_TRUE(d.wait_for("result=ACK")) << d.err();
    // A small generator with a fixed start value, so each run uses the same sequence of delays.
    // Unsigned overflow wraps by definition. The upper 16 bits modulo 60 give a sleep of 0 to 59
    // ms.
    seed = seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::milliseconds((seed >> 16) % 60));
    // The kill comes before `stop` is set, so requests are still being sent when it lands.
    tt::Run r = d.stop(SIGKILL);
    stop = true;
    // Joined before the ASSERT below, which may leave the function while the thread would still be
    // joinable and using `stop`.
    flood.join();
    EXPECT_EQ(r.signal, SIGKILL);
    for (std::size_t at = r.err.find("result=ACK"); at != std::string::npos; at = r.err.find("result=ACK", at + 1))
      ++saves;
    // A missing file becomes "(none)", which does not match the pattern either, so losing the file
    // fails the test just as a torn one does.
    std::string text = read_file(conf).value_or("(none)");
    ASSERT_TRUE(std::regex_match(text, whole)) << tt::printable(text);
  }
  // The wait above already guarantees one save per round. A total above the number of rounds shows
  // that saves also went on after that first one.
  EXPECT_GT(saves, rounds);   // the kills did land among saves
}

TEST(AgentSim, ReplyModes) {
  TempDir dir;
  const fs::path conf = dir / "agent.conf";
  {
    Daemon d({"--config", conf.string(), "--reply", "nak"});
    ASSERT_TRUE(d.ready()) << d.err();
    tt::set_temp_comp(5);
    EXPECT_EQ(ask(SAVE).value_or("(none)"), "NAK");
    EXPECT_EQ(ask("other").value_or("(none)"), "NAK");
    EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(0, 0, 10));   // nothing saved
    EXPECT_TRUE(d.wait_for("command=\"saveToFile\" result=NAK reason=\"--reply nak\"")) << d.err();
  }
  {
    Daemon d({"--config", conf.string(), "--reply", "silent"});
    ASSERT_TRUE(d.ready()) << d.err();
    // The daemon takes requests one after another and logs each after any answer: once
    // it has logged a second request from the same socket, an answer to either would be
    // waiting on the socket.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = daemon_address();
    const std::string second = "Shell,----,second";
    for (const std::string& bytes : {SAVE, second})
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(d.wait_for("command=\"saveToFile\" result=none reason=\"--reply silent\"")) << d.err();
    EXPECT_TRUE(d.wait_for("command=\"second\" result=none")) << d.err();
    pollfd p{fd, POLLIN, 0};
    // No waiting is needed: both requests are logged by now, so an answer to either would already
    // be queued and poll would return 1.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "an answer came";
    close(fd);
    EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(0, 0, 10));
  }
  {
    Daemon d({"--config", conf.string(), "--reply", "ack", "--delay-ms", "600"});
    ASSERT_TRUE(d.ready()) << d.err();
    tt::set_temp_comp(5);
    auto t0 = Clock::now();
    EXPECT_EQ(ask(SAVE).value_or("(none)"), "ACK");
    double s = seconds_since(t0);
    // The lower bound sits a little under the 600 ms delay to leave room for timing slack; the
    // upper one stays below the 5 s after which ask() gives up.
    EXPECT_GE(s, 0.55);
    EXPECT_LT(s, 4.5);
    EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(5, 0, 10));
  }
  {
    // A signal does not wait for a long delay to run out.
    Daemon d({"--config", conf.string(), "--delay-ms", "60000"});
    ASSERT_TRUE(d.ready()) << d.err();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = daemon_address();
    sendto(fd, SAVE.data(), SAVE.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    ASSERT_TRUE(daemon_took_everything()) << "queued: " << daemon_queue_bytes();   // now in its delay
    auto t0 = Clock::now();
    tt::Run r = d.stop(SIGTERM);
    EXPECT_EQ(r.exit_code, 0);
    // Far below the 60 s delay, and below the 20 s after which stop() would kill the process, so a
    // pass means the signal itself cut the delay short.
    EXPECT_LT(seconds_since(t0), 10.0);
  }
}

TEST(AgentSim, StopsWithStatus0AndRemovesIpcOnlyWhenAsked) {
  struct Case {
    int sig;
    bool remove;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}};
  // The cases share one namespace. The first two leave the segments and semaphores behind, so the
  // third must remove objects that it found already there, and the fourth starts again from
  // nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sig == SIGTERM ? "SIGTERM" : "SIGINT") + (c.remove ? " --remove-ipc" : ""));
    TempDir dir;
    std::vector<std::string> args = {"--config", (dir / "a.conf").string()};
    if (c.remove) args.push_back("--remove-ipc");
    Daemon d(args);
    ASSERT_TRUE(d.ready()) << d.err();
    tt::Run r = d.stop(c.sig);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
    for (const tt::SegmentSpec& s : tt::device_segments()) EXPECT_EQ(tt::segment_exists(s.key), !c.remove) << s.key;
    for (int key : {245, 246, 247, 248}) EXPECT_EQ(tt::semaphore_id(key) != -1, !c.remove) << key;
  }
}

TEST(AgentSim, RefusesBadCommandLinesBeforeTouchingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--divisor", "0"}, "agent_sim: --divisor 0 refused"},
      {{"--divisor", "ten"}, "agent_sim: --divisor 'ten' is not a 32-bit integer"},
      {{"--divisor", "2147483648"}, "is not a 32-bit integer"},
      {{"--divisor"}, "agent_sim: --divisor needs a value"},
      {{"--reply", "maybe"}, "agent_sim: --reply 'maybe' is not ack, nak or silent"},
      {{"--delay-ms", "-1"}, "agent_sim: --delay-ms '-1' is not a number"},
      {{"--hold-lock-ms", "0"}, "agent_sim: --hold-lock-ms '0' is not a number of 1..3600000"},
      {{"--hold-lock-ms"}, "agent_sim: --hold-lock-ms needs a value"},
      {{"--config", ""}, "agent_sim: --config needs a path"},
      {{"--config"}, "agent_sim: --config needs a value"},
      {{"--verbose"}, "agent_sim: unknown option '--verbose'"},
      {{"extra"}, "agent_sim: unknown option 'extra'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tt::Run r = tt::run({.program = "agent_sim", .args = c.args});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: agent_sim [--config PATH]"), std::string::npos) << r.err;
    EXPECT_BYTES(r.out, "");
  }
  EXPECT_FALSE(tt::segment_exists(141));
  EXPECT_EQ(tt::semaphore_id(248), -1);

  tt::Run help = tt::run({.program = "agent_sim", .args = {"--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_BYTES(help.err, "");
  for (const char* option : {"--config PATH", "--divisor N", "--reply MODE", "ack", "nak", "silent",
                             "--delay-ms N", "--hold-lock-ms N", "SIGUSR1", "--remove-ipc", "--help", "agent_sim.conf", "127.0.0.1:4000"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.out.rfind("usage: agent_sim [--config PATH] [--divisor N] [--reply ack|nak|silent] "
                           "[--delay-ms N] [--remove-ipc]\n                 [--hold-lock-ms N]\n", 0), 0u);
}

TEST(AgentSim, RefusesADamagedOrZeroDivisorFile) {
  TempDir dir;
  const std::string conf = (dir / "agent.conf").string();
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {config_text(1, 2, 0), conf + ": temp_comp_divisor is 0; give --divisor N"},
      {"temp_comp=1\ntemp_comp_scaled=2\n", conf + ": temp_comp_divisor is missing"},
      {"", conf + ": temp_comp is missing"},
      {"temp_comp=1\ntemp_comp_scaled=2\ntemp_comp_divisor=1", ""},   // no final line feed: fine
      {"temp_comp=1\ntemp_comp_scaled=x\ntemp_comp_divisor=1\n", conf + ":2: not"},
      {"temp_comp=1\ntemp_comp_scaled=2\ndivisor=1\n", conf + ":3: not"},
      {"temp_comp=99999999999\ntemp_comp_scaled=2\ntemp_comp_divisor=1\n", conf + ":1: not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tt::printable(c.text));
    write_file(conf, c.text);
    // An empty message marks the case that must start. Its daemon ends with this block, so the
    // port is free again for the next case.
    if (c.message.empty()) {
      Daemon d({"--config", conf});
      EXPECT_TRUE(d.ready()) << d.err();
      continue;
    }
    tt::Run r = tt::run({.program = "agent_sim", .args = {"--config", conf}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("agent_sim: " + c.message), std::string::npos) << r.err;
    EXPECT_BYTES(read_file(conf).value_or("(none)"), c.text);   // left for the user to mend
  }
  // A zero in the file is fine when the command line gives the divisor.
  write_file(conf, config_text(1, 2, 0));
  Daemon d({"--config", conf, "--divisor", "10"});
  ASSERT_TRUE(d.ready()) << d.err();
  EXPECT_EQ(tt::temp_comp_divisor(), 10);
  // The divisor from the command line replaces the zero in the file at start, while the stored 1
  // and 2 are kept.
  EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(1, 2, 10));
}

TEST(AgentSim, PortTakenExits1AndLeavesTheSemaphores) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = daemon_address();
  // Binding first makes the daemon's own bind fail with "Address already in use". The socket stays
  // open until the daemon has ended.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  tt::make_semaphores(1, 0, 1, 0);   // semaphore 3 held by a setting run of the first daemon
  TempDir dir;
  tt::Run r = tt::run({.program = "agent_sim", .args = {"--config", (dir / "a.conf").string()}});
  close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_BYTES(r.err, "agent_sim: cannot receive on 127.0.0.1:4000: Address already in use "
                      "(is another agent daemon running?)\n");
  // A normal start sets this semaphore to 1, which would release it under the run that holds it.
  // It is still 0, so the port has to be claimed before any IPC object is touched.
  EXPECT_EQ(tt::semaphore_value(248), 0);
  EXPECT_FALSE(tt::segment_exists(141));
}

TEST(AgentSim, SegmentThatCannotBeCreatedExits1) {
  // Opening an existing System V segment with a size larger than it has fails with EINVAL, the
  // "Invalid argument" in the message below.
  tt::make_segments({.size_of = {{153, 8000}}});   // smaller than the table's 8544
  TempDir dir;
  tt::Run r = tt::run({.program = "agent_sim", .args = {"--config", (dir / "a.conf").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_BYTES(r.err, "agent_sim: cannot create or open segment 153 of 8544 bytes: Invalid argument\n");
  EXPECT_EQ(tt::semaphore_id(248), -1);
}

TEST(AgentSim, AnswersTheSettingProgramWhileItHoldsSemaphore3) {
  TempDir dir;
  const fs::path conf = dir / "agent.conf";
  // A divisor other than the default 10 shows that the setting program uses the one the daemon put
  // into shared memory: 25 * 100 / 4 is 625 and -3 * 100 / 4 is -75, where 10 would give 250 and
  // -30.
  Daemon d({"--config", conf.string(), "--divisor", "4"});
  ASSERT_TRUE(d.ready()) << d.err();
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string log;
  } cases[] = {
      {{{"QUERY_STRING", "name=EMDTempComp&?params=25"}, {"REMOTE_ADDR", "10.0.0.7"}},
       "source=\"Web Browser\" remote=\"10.0.0.7\" command=\"saveToFile\" result=ACK temp_comp=25 temp_comp_scaled=625"},
      {{{"QUERY_STRING", "name=EMDTempComp&?params=-3"}},
       "source=\"Shell\" remote=\"----\" command=\"saveToFile\" result=ACK temp_comp=-3 temp_comp_scaled=-75"},
  };
  for (const Case& c : cases) {
    tt::Run r = tt::run({.program = "tempcomp_set", .env = c.env});
    EXPECT_NE(r.out.find("EMDTempComp\n(ACK\n"), std::string::npos) << tt::printable(r.out);
    EXPECT_LT(r.seconds, 4.0);   // answered, not timed out
    EXPECT_TRUE(d.wait_for(c.log)) << d.err();
  }
  // The file holds the second case's values, since each save replaces the whole file. The
  // semaphore check after it shows that the setting program gave semaphore 3 back.
  EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(-3, -75, 4));
  EXPECT_EQ(tt::semaphore_value(248), 1);
}

// The lock held longer than a save takes: a setting run waits for it (up to its own bound)
// and goes on once it is given back; with no SIGUSR1 the daemon never takes it.
TEST(AgentSim, HoldsTheSettingProgramsLockOnSignal) {
  TempDir dir;
  const fs::path conf = dir / "agent.conf";
  Daemon d({"--config", conf.string(), "--hold-lock-ms", "6000"});
  ASSERT_TRUE(d.ready()) << d.err();
  EXPECT_EQ(tt::semaphore_value(248), 1);
  kill(d.pid(), SIGUSR1);
  ASSERT_TRUE(d.wait_for("agent_sim: holding semaphore 3 for 6000 ms\n")) << d.err();
  EXPECT_EQ(tt::semaphore_value(248), 0);
  tt::Run r = tt::run({.program = "tempcomp_set", .env = {{"QUERY_STRING", "name=EMDTempComp&?params=8"}}});
  EXPECT_NE(r.out.find("EMDTempComp\n(ACK\n8\n0\n"), std::string::npos) << tt::printable(r.out);
  // It waited for the lock (about 6 s less the time to start it), not for the agent's 5 s.
  EXPECT_GT(r.seconds, 3.0);
  EXPECT_TRUE(d.wait_for("agent_sim: released semaphore 3\n")) << d.err();
  EXPECT_TRUE(d.wait_for("command=\"saveToFile\" result=ACK temp_comp=8 temp_comp_scaled=80")) << d.err();
  EXPECT_BYTES(read_file(conf).value_or("(none)"), config_text(8, 80, 10));
  EXPECT_EQ(tt::semaphore_value(248), 1);
  // A stop during the hold ends it at once and the lock comes back with the process.
  kill(d.pid(), SIGUSR1);
  ASSERT_TRUE(d.wait_for_count("agent_sim: holding semaphore 3 for 6000 ms\n", 2)) << d.err();
  EXPECT_EQ(tt::semaphore_value(248), 0);
  auto t0 = Clock::now();
  tt::Run end = d.stop(SIGTERM);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(tt::semaphore_value(248), 1);
}

}  // namespace
