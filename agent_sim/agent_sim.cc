// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// agent_sim: the development stand-in for the device's agent daemon. It owns the shared
// state the two programs lean on (the forty segments, the four semaphores, a non-zero
// divisor), answers save requests on 127.0.0.1:4000, and keeps temp_comp,
// temp_comp_scaled and the divisor in a small text file so they survive a restart.
// It never takes semaphore 3 on its own: the setting program holds it while waiting for
// the answer. With --hold-lock-ms it takes it on SIGUSR1, as another writer would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "device_state.h"

namespace {

constexpr char USAGE[] =
    "usage: agent_sim [--config PATH] [--divisor N] [--reply ack|nak|silent] [--delay-ms N] [--remove-ipc]\n"
    "                 [--hold-lock-ms N]\n";
constexpr char HELP[] =
    "Development agent daemon: creates the forty shared segments and the four semaphores\n"
    "(values 1, 0, 1, 1), sets temp_comp_divisor, and answers save requests on\n"
    "127.0.0.1:4000. \"saveToFile\" writes temp_comp, temp_comp_scaled and the divisor to\n"
    "the configuration file (atomically) and answers ACK, or NAK when the save failed;\n"
    "any other datagram gets NAK. Runs in the foreground; SIGTERM or SIGINT end it (0).\n"
    "One line per request on standard error.\n"
    "\n"
    "  --config PATH     configuration file, loaded at start into the segments and\n"
    "                    rewritten on every save (default: agent_sim.conf)\n"
    "  --divisor N       temp_comp_divisor, a non-zero 32-bit integer (default: the\n"
    "                    file's value, else 10); saved to the file at start\n"
    "  --reply MODE      ack: save and answer ACK/NAK (default); nak: answer NAK and\n"
    "                    save nothing; silent: answer nothing and save nothing\n"
    "  --delay-ms N      wait N milliseconds (0..3600000) before handling each request\n"
    "  --hold-lock-ms N  on SIGUSR1, take semaphore 3 (the setting program's lock) and\n"
    "                    hold it N milliseconds (1..3600000); requests wait meanwhile\n"
    "  --remove-ipc      remove the segments and semaphores when stopped by a signal\n"
    "  --help            this text\n";

constexpr char READY_LINE[] = "agent_sim: listening on 127.0.0.1:4000";

enum class ReplyMode { ack, nak, silent };

struct Options {
  std::string config = "agent_sim.conf";
  bool divisor_given = false;
  int32_t divisor = 10;
  ReplyMode reply = ReplyMode::ack;
  long delay_ms = 0;
  long hold_lock_ms = 0;
  bool remove_ipc = false;
};

struct Config {
  int32_t temp_comp = 0;
  int32_t temp_comp_scaled = 0;
  // With no configuration file `load` leaves the struct untouched, so this 10 is what a first
  // start writes to the segment and the file.
  int32_t divisor = 10;
};

volatile sig_atomic_t stop_signal = 0;
void on_stop_signal(int sig) { stop_signal = sig; }
volatile sig_atomic_t hold_asked = 0;
void on_hold_signal(int) { hold_asked = 1; }

// One write per line, so a reader of a pipe sees each line whole and at once.
void log_line(std::string line) {
  line += '\n';
  std::size_t done = 0;
  // `write` may accept part of the line, so the loop goes on from `done`. When it fails the rest
  // of the line is dropped: logging must not stop the daemon.
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail(int status, const std::string& message) {
  log_line("agent_sim: " + message);
  std::exit(status);
}

[[noreturn]] void usage_error(const std::string& message) {
  log_line("agent_sim: " + message);
  std::fputs(USAGE, stderr);
  std::exit(2);
}

// Reads `errno` at the moment of the call, so call it before anything else that may change
// `errno`, such as `close` or `unlink`.
std::string errno_text() { return std::strerror(errno); }

// The whole text must be one decimal number within lo..hi; "12x" fails because `end` stops at the
// x. Twenty characters are enough for the longest 64-bit value, -9223372036854775808, and a
// twenty-digit number that overflows is caught through `errno`, which is why it is cleared first.
// On failure `out` is left alone.
bool parse_number(std::string_view text, long long lo, long long hi, long long& out) {
  std::string s(text);
  if (s.empty() || s.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      std::exit(0);
    }
    if (a == "--remove-ipc") {
      o.remove_ipc = true;
      continue;
    }
    if (a != "--config" && a != "--divisor" && a != "--reply" && a != "--delay-ms" &&
        a != "--hold-lock-ms")
      usage_error("unknown option '" + std::string(a) + "'");
    if (i + 1 >= argc) usage_error(std::string(a) + " needs a value");
    std::string_view v = argv[++i];
    long long n = 0;
    if (a == "--config") {
      if (v.empty()) usage_error("--config needs a path");
      o.config = v;
    } else if (a == "--divisor") {
      if (!parse_number(v, INT32_MIN, INT32_MAX, n))
        usage_error("--divisor '" + std::string(v) + "' is not a 32-bit integer");
      if (n == 0) usage_error("--divisor 0 refused: the setting program divides by it");
      o.divisor = static_cast<int32_t>(n);
      o.divisor_given = true;
    } else if (a == "--reply") {
      if (v == "ack")
        o.reply = ReplyMode::ack;
      else if (v == "nak")
        o.reply = ReplyMode::nak;
      else if (v == "silent")
        o.reply = ReplyMode::silent;
      else
        usage_error("--reply '" + std::string(v) + "' is not ack, nak or silent");
    } else if (a == "--hold-lock-ms") {
      if (!parse_number(v, 1, 3600000, n))
        usage_error("--hold-lock-ms '" + std::string(v) + "' is not a number of 1..3600000");
      o.hold_lock_ms = static_cast<long>(n);
    } else {
      if (!parse_number(v, 0, 3600000, n))
        usage_error("--delay-ms '" + std::string(v) + "' is not a number of 0..3600000");
      o.delay_ms = static_cast<long>(n);
    }
  }
  return o;
}

// The file: comment lines, then "key=value" lines, all three keys required.
std::string render(const Config& c) {
  // The longest result is 132 characters, with all three numbers at eleven characters such as
  // -2147483648, so it fits. A new key needs this sum done again, and also an entry in the tables
  // in `load`.
  char text[200];
  std::snprintf(text, sizeof text,
                "# agent_sim configuration, rewritten on every save\n"
                "temp_comp=%d\ntemp_comp_scaled=%d\ntemp_comp_divisor=%d\n",
                static_cast<int>(c.temp_comp), static_cast<int>(c.temp_comp_scaled),
                static_cast<int>(c.divisor));
  return text;
}

// False with `error` set when the file is there but cannot be read or is damaged;
// `found` false (and c untouched) when it does not exist.
bool load(const std::string& path, Config& c, bool& found, std::string& error) {
  found = false;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + errno_text();
    return false;
  }
  found = true;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // The stream's error flag has to be read before `fclose`; without this check a read that broke
  // off would pass for a short file.
  bool read_error = std::ferror(f);
  std::fclose(f);
  if (read_error) {
    error = "cannot read " + path;
    return false;
  }
  // These three arrays run in parallel: index k ties a key to its field and to its "seen" flag. A
  // key given twice is accepted and the later line wins.
  bool have[3] = {false, false, false};
  int32_t* slot[3] = {&c.temp_comp, &c.temp_comp_scaled, &c.divisor};
  const char* keys[3] = {"temp_comp", "temp_comp_scaled", "temp_comp_divisor"};
  std::size_t pos = 0;
  for (int line_no = 1; pos < text.size(); ++line_no) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Moved on before the line is examined, so the `continue` for blank and comment lines cannot
    // loop on the same line.
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    // A line without '=' matches no key and ends with k at 3, the same as an unknown key. The test
    // of k comes first below, so such a line is rejected before its value is looked at.
    int k = 0;
    while (k < 3 && (eq == std::string_view::npos || line.substr(0, eq) != keys[k])) ++k;
    long long v = 0;
    if (k == 3 || !parse_number(line.substr(eq + 1), INT32_MIN, INT32_MAX, v)) {
      error = path + ":" + std::to_string(line_no) + ": not \"temp_comp=N\", \"temp_comp_scaled=N\" or \"temp_comp_divisor=N\"";
      return false;
    }
    *slot[k] = static_cast<int32_t>(v);
    have[k] = true;
  }
  for (int k = 0; k < 3; ++k)
    if (!have[k]) {
      error = path + ": " + keys[k] + " is missing";
      return false;
    }
  return true;
}

// Gives `save` the folder to flush: "agent_sim.conf" gives ".", "/x.conf" gives "/", and
// "/a/x.conf" gives "/a".
std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Saves so that a crash at any moment leaves the old file or the new one, whole: a
// temporary file in the same folder, flushed to disk, renamed over the old one, and the
// folder flushed so that the rename itself lasts.
bool save(const std::string& path, const Config& c, std::string& error) {
  // `rename` cannot move a file between file systems, so the temporary name is built from the full
  // path.
  const std::string tmp = path + ".tmp";
  const std::string text = render(c);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot create " + tmp + ": " + errno_text();
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + tmp + ": " + (n < 0 ? errno_text() : "no space");
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on a file with
  // missing contents.
  if (fsync(fd) != 0 || close(fd) != 0) {
    error = "cannot flush " + tmp + ": " + errno_text();
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp + " to " + path + ": " + errno_text();
    unlink(tmp.c_str());
    return false;
  }
  // From here on the path already names the new file. A false return now means that the rename is
  // not confirmed as lasting, not that the old contents are still there.
  int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = dir >= 0 && fsync(dir) == 0;
  if (!synced) error = "cannot flush folder " + folder_of(path) + ": " + errno_text();
  if (dir >= 0) close(dir);
  return synced;
}

Config from_segments() {
  Config c;
  c.temp_comp = temp_comp().load();
  c.temp_comp_scaled = temp_comp_scaled().load();
  c.divisor = temp_comp_divisor().load();
  return c;
}

std::string values_text(const Config& c) {
  return "temp_comp=" + std::to_string(c.temp_comp) + " temp_comp_scaled=" + std::to_string(c.temp_comp_scaled) +
         " temp_comp_divisor=" + std::to_string(c.divisor);
}

// A datagram's bytes for the log: quoted, with quotes, backslashes and unprintable bytes escaped.
std::string quoted(std::string_view bytes) {
  // Escaping keeps each request on one log line: a line feed in a datagram comes out as \x0a. The
  // loop variable is unsigned so that bytes from 0x80 up print as two hex digits instead of a
  // sign-extended number.
  std::string s = "\"";
  for (unsigned char ch : bytes) {
    if (ch == '"' || ch == '\\') {
      s += '\\';
      s += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      s += hex;
    } else {
      s += static_cast<char>(ch);
    }
  }
  return s + "\"";
}

int open_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(1, "cannot create a UDP socket: " + errno_text());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(4000);
  // No SO_REUSEADDR: a second daemon must fail here rather than share the port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail(1, "cannot receive on 127.0.0.1:4000: " + errno_text() + " (is another agent daemon running?)");
  return fd;
}

// `shmget` also fails when a segment with that key exists but is smaller than the row asks for, so
// stale segments of another layout show up here.
void make_segments_and_semaphores() {
  // shm_attach would only say "shmget failed"; name the segment and the reason first.
  for (const SegmentRow& row : SEGMENT_TABLE)
    if (shmget(static_cast<key_t>(row.key), row.size, SHM_FLAGS) == -1)
      fail(1, "cannot create or open segment " + std::to_string(row.key) + " of " + std::to_string(row.size) +
                  " bytes: " + errno_text());
  shm_attach_all();
  semaphore_open_all(1);
  // Reads each semaphore back and compares it with its table value, so the daemon does not
  // announce itself ready with a missing or wrongly set one.
  for (std::size_t i = 0; i < sem_ids.size(); ++i)
    if (sem_ids[i] == -1 || semctl(sem_ids[i], 0, GETVAL) != SEMAPHORE_INITIAL_VALUES[i])
      fail(1, "cannot create or set semaphore " + std::to_string(SEMAPHORE_KEYS[i]));
}

void remove_ipc() {
  for (const SegmentRow& row : SEGMENT_TABLE) {
    // Size 0 without IPC_CREAT looks the segment up and does not create it. A removed segment
    // lives on until its last user detaches, whereas a removed semaphore is gone at once and wakes
    // its waiters with an error.
    int id = shmget(static_cast<key_t>(row.key), 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  for (int id : sem_ids)
    if (id != -1) semctl(id, 0, IPC_RMID);
}

// Sleeps, but wakes for SIGTERM/SIGINT. False when one came.
bool pause_ms(long ms, const sigset_t& waking) {
  // Splits the time into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    if (ppoll(nullptr, 0, &left, &waking) == 0) return true;
    if (stop_signal) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // An early wake without a stop signal resumes with what is left, measured from the start so
    // that errors do not add up. With 1500 ms asked and 400 ms gone, `rest` is 1100000000 ns, or 1
    // s and 100000000 ns.
    long long gone = (now.tv_sec - t0.tv_sec) * 1000000000LL + (now.tv_nsec - t0.tv_nsec);
    long long rest = ms * 1000000LL - gone;
    if (rest <= 0) return true;
    left = {static_cast<time_t>(rest / 1000000000LL), static_cast<long>(rest % 1000000000LL)};
  }
}

void handle(int sock, const Options& o, std::string_view d, const sockaddr_in& from, socklen_t from_len) {
  // source,remote,command; the remote address may itself hold commas, so the command is
  // what follows the last comma.
  std::size_t a = d.find(','), b = d.rfind(',');
  std::string_view source = d.substr(0, a), remote, command;
  if (a != std::string_view::npos && b != a) {
    remote = d.substr(a + 1, b - a - 1);
    command = d.substr(b + 1);
  } else if (a != std::string_view::npos) {
    remote = d.substr(a + 1);
  }

  std::string result, detail;
  // The reply mode is tested before the command, so the silent and nak modes never reach the save.
  if (o.reply == ReplyMode::silent) {
    result = "none";
    detail = "reason=\"--reply silent\"";
  } else if (o.reply == ReplyMode::nak) {
    result = "NAK";
    detail = "reason=\"--reply nak\"";
  } else if (command == "saveToFile") {
    // One copy feeds both the file and the log line, so the two agree even if the segments change
    // meanwhile.
    Config c = from_segments();
    std::string error;
    if (save(o.config, c, error)) {
      result = "ACK";
      detail = values_text(c);
    } else {
      result = "NAK";
      detail = "reason=" + quoted(error);
    }
  } else {
    result = "NAK";
    detail = "reason=\"unknown command\"";
  }
  // A reply that cannot be sent is noted in the log line and nothing is undone: the file stays
  // saved.
  if (result != "none" &&
      sendto(sock, result.data(), result.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len) < 0)
    detail += " send_error=" + quoted(errno_text());

  char peer[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
  log_line("agent_sim: request source=" + quoted(source) + " remote=" + quoted(remote) +
           " command=" + quoted(command) + " result=" + result + " " + detail + " peer=" + peer + ":" +
           std::to_string(ntohs(from.sin_port)));
}

// Takes semaphore 3 as a setting program would (SEM_UNDO: a killed daemon gives it back),
// holds it, and gives it back; each step logged, so a test waits for the line it needs.
// False when a stop signal came during the hold.
bool hold_lock(const Options& o, const sigset_t& waking) {
  int sem = sem_ids[SEMAPHORE_3];
  sembuf take{0, -1, SEM_UNDO | IPC_NOWAIT};
  if (semop(sem, &take, 1) != 0) {
    log_line("agent_sim: cannot take semaphore 3 (held by another process): " + errno_text());
    return true;
  }
  log_line("agent_sim: holding semaphore 3 for " + std::to_string(o.hold_lock_ms) + " ms");
  bool go_on = pause_ms(o.hold_lock_ms, waking);
  sembuf give{0, 1, SEM_UNDO};
  semop(sem, &give, 1);
  log_line("agent_sim: released semaphore 3");
  return go_on;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_args(argc, argv);

  // SIGTERM and SIGINT (and SIGUSR1) are only let in while waiting, so a save is never cut short by them.
  sigset_t stops, waking;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (o.hold_lock_ms) sigaddset(&stops, SIGUSR1);
  sigprocmask(SIG_BLOCK, &stops, &waking);
  sigdelset(&waking, SIGTERM);
  sigdelset(&waking, SIGINT);
  sigdelset(&waking, SIGUSR1);   // let in while waiting too; the loop then takes the lock
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (o.hold_lock_ms) {
    sa.sa_handler = on_hold_signal;
    sigaction(SIGUSR1, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);   // a log reader that goes away must not end the daemon

  Config c;
  bool found = false;
  std::string error;
  if (!load(o.config, c, found, error)) fail(1, error);
  bool changed = !found || (o.divisor_given && o.divisor != c.divisor);
  if (o.divisor_given) c.divisor = o.divisor;
  if (c.divisor == 0) fail(1, o.config + ": temp_comp_divisor is 0; give --divisor N");

  // The port first: a second daemon stops here, before it resets anyone's semaphores.
  int sock = open_socket();
  make_segments_and_semaphores();
  temp_comp_divisor().store(c.divisor);
  temp_comp().store(c.temp_comp);
  temp_comp_scaled().store(c.temp_comp_scaled);

  log_line("agent_sim: " + o.config + (found ? " loaded: " : " not found, starting with: ") + values_text(c));
  if (changed && !save(o.config, c, error)) log_line("agent_sim: warning: " + error);
  log_line(READY_LINE);

  char buf[65536];
  while (!stop_signal) {
    if (hold_asked) {
      hold_asked = 0;
      if (!hold_lock(o, waking)) break;
      continue;
    }
    pollfd p{sock, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &waking) <= 0) continue;   // EINTR: the loop test sees the signal
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    if (o.delay_ms && !pause_ms(o.delay_ms, waking)) break;
    handle(sock, o, std::string_view(buf, static_cast<std::size_t>(n)), from, from_len);
  }

  if (o.remove_ipc) remove_ipc();
  log_line(std::string("agent_sim: stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM") +
           (o.remove_ipc ? ", segments and semaphores removed" : ""));
  return 0;
}
