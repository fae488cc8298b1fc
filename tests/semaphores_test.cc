// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The semaphore set for real: every case runs in its own IPC namespace (isolate.sh), so
// nothing exists before it. "Another process" is a fork of the test.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "device.h"
#include "device_state.h"
#include "program.h"

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs f with file descriptor 2 sent into a pipe; returns the exact bytes written.
std::string capture_stderr(const std::function<void()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  f();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string bytes;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return bytes;
}

// waitpid with a bound; the status, or -1 (and the child killed) when it did not end.
int wait_for(pid_t pid, double limit_seconds) {
  Clock::time_point start = Clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (seconds_since(start) > limit_seconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

bool still_running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Waits until `count` processes sleep in a take on the semaphore of `key`.
bool waiters_reach(int key, int count) {
  Clock::time_point start = Clock::now();
  while (semctl(tt::semaphore_id(key), 0, GETNCNT) != count)
    if (seconds_since(start) > 10) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

// A forked process that takes semaphore `id` through the library and then does what it
// is told: 'v' gives it back (and the process stays), 'x' exits without giving it back.
class Holder {
 public:
  explicit Holder(int id) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      char taken = semaphore_p(id) ? 't' : 'f';
      if (write(up[1], &taken, 1) != 1) _exit(3);
      char cmd;
      while (read(down[0], &cmd, 1) == 1) {
        if (cmd == 'x') _exit(0);
        if (cmd == 'v') {
          char done = semaphore_v(id) ? 'v' : 'f';
          if (write(up[1], &done, 1) != 1) _exit(3);
        }
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  ~Holder() {
    if (pid_ > 0 && still_running(pid_)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(from_);
    close(to_);
  }
  pid_t pid() const { return pid_; }
  // The next byte the process reports ('t' taken, 'v' given back, 'f' failed).
  char report() {
    char c = 0;
    return read(from_, &c, 1) == 1 ? c : 0;
  }
  void tell(char cmd) { (void)!write(to_, &cmd, 1); }

 private:
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
};

// A forked process that takes semaphore `id`; exit status 0 when semaphore_p gave 1.
pid_t start_taker(int id) {
  pid_t pid = fork();
  if (pid == 0) _exit(semaphore_p(id) == 1 ? 0 : 1);
  return pid;
}

// Removes CAP_IPC_OWNER from this process, so permission bits count for it.
bool drop_ipc_owner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_IPC_OWNER);
  data[0].permitted &= ~(1u << CAP_IPC_OWNER);
  return syscall(SYS_capset, &header, data) == 0;
}
}  // namespace

TEST(SemaphoreOpenAll, InitZeroOpensTheFourKeysInOrderAndChangesNoValue) {
  tt::make_semaphores(3, 7, 0, 2);
  std::string err = capture_stderr([] { semaphore_open_all(0); });
  const int keys[] = {245, 246, 247, 248};
  const int values[] = {3, 7, 0, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sem_ids[i], tt::semaphore_id(keys[i])) << "key " << keys[i];
    EXPECT_EQ(tt::semaphore_value(keys[i]), values[i]) << "key " << keys[i];
  }
  EXPECT_EQ(tt::printable(err), "");
}

TEST(SemaphoreOpenAll, CreatesMissingKeysWithOneSemaphoreAtZeroReadableByAll) {
  tt::make_semaphore(246, 5);
  semaphore_open_all(0);
  for (int i = 0; i < 4; ++i) {
    int key = 245 + i;
    SCOPED_TRACE("key " + std::to_string(key));
    ASSERT_NE(sem_ids[i], -1);
    EXPECT_EQ(sem_ids[i], tt::semaphore_id(key));
    semid_ds info{};
    union {
      int val;
      semid_ds* buf;
    } arg{.buf = &info};
    ASSERT_NE(semctl(sem_ids[i], 0, IPC_STAT, arg), -1);
    EXPECT_EQ(info.sem_nsems, 1u);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(tt::semaphore_value(key), key == 246 ? 5 : 0);
  }
}

TEST(SemaphoreOpenAll, InitNonZeroGivesOneZeroOneOne) {
  tt::make_semaphores(5, 5, 5, 5);
  semaphore_open_all(1);
  EXPECT_EQ(tt::semaphore_value(245), 1);
  EXPECT_EQ(tt::semaphore_value(246), 0);
  EXPECT_EQ(tt::semaphore_value(247), 1);
  EXPECT_EQ(tt::semaphore_value(248), 1);
}

// A key the process may not open leaves -1 in its entry, the others are still opened,
// and a take or give on it fails at once.
TEST(SemaphoreOpenAll, RefusedKeyLeavesMinusOneAndFailsLater) {
  tt::make_semaphore(247, 1, 0);  // no permission bits at all
  tt::make_semaphores();
  pid_t pid = fork();
  if (pid == 0) {
    if (!drop_ipc_owner()) _exit(10);
    std::string err = capture_stderr([] { semaphore_open_all(0); });
    if (!err.empty()) _exit(11);
    if (sem_ids[2] != -1) _exit(12);
    for (int i : {0, 1, 3})
      if (sem_ids[i] != tt::semaphore_id(245 + i)) _exit(13);
    err = capture_stderr([] {
      if (semaphore_p(sem_ids[2]) != 0 || semaphore_v(sem_ids[2]) != 0) _exit(14);
    });
    _exit(err == "semaphore_p failed\nsemaphore_v failed\n" ? 0 : 15);
  }
  int status = wait_for(pid, 10);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 10: could not drop the capability, 11..15: see above
}

TEST(SemaphoreSetValue, SetsTheValue) {
  int id = tt::make_semaphore(248, 0);
  EXPECT_EQ(semaphore_set_value(id, 4), 1);
  EXPECT_EQ(tt::semaphore_value(248), 4);
}

TEST(SemaphoreSetValue, BadIdentifierGivesZeroAndPrintsNothing) {
  int removed = tt::make_semaphore(245, 1);
  ASSERT_NE(semctl(removed, 0, IPC_RMID), -1);
  int keep = tt::make_semaphore(246, 3);
  for (int id : {-1, removed}) {
    int result = -2;
    std::string err = capture_stderr([&] { result = semaphore_set_value(id, 1); });
    EXPECT_EQ(result, 0) << "id " << id;
    EXPECT_EQ(tt::printable(err), "") << "id " << id;
  }
  EXPECT_EQ(semaphore_set_value(keep, -1), 0);  // a value the system refuses
  EXPECT_EQ(tt::semaphore_value(246), 3);
}

TEST(SemaphorePV, TakeOnOneLeavesZeroAndGiveRestoresOne) {
  int id = tt::make_semaphore(248, 1);
  int p = 0, v = 0;
  std::string err = capture_stderr([&] {
    Clock::time_point start = Clock::now();
    p = semaphore_p(id);
    EXPECT_LT(seconds_since(start), 2.0);
  });
  EXPECT_EQ(p, 1);
  EXPECT_EQ(tt::semaphore_value(248), 0);
  err += capture_stderr([&] { v = semaphore_v(id); });
  EXPECT_EQ(v, 1);
  EXPECT_EQ(tt::semaphore_value(248), 1);
  EXPECT_EQ(tt::printable(err), "");
}

TEST(SemaphorePV, MinusOneFailsAtOnceWithTheExactMessage) {
  struct Case {
    const char* name;
    int (*op)(int);
    std::string message;
  } cases[] = {{"p", semaphore_p, "semaphore_p failed\n"}, {"v", semaphore_v, "semaphore_v failed\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -2;
    Clock::time_point start = Clock::now();
    std::string err = capture_stderr([&] { result = c.op(-1); });
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err.size(), 19u);
    EXPECT_EQ(tt::printable(err), tt::printable(c.message));
  }
}

// How the holder lets go: gives it back and lives on, exits normally while holding, or
// is killed while holding.
enum class Release { GiveBack, Exit, Kill };

class SemaphoreHeld : public testing::TestWithParam<Release> {};

TEST_P(SemaphoreHeld, TakeWaitsUntilTheHolderLetsGo) {
  int id = tt::make_semaphore(248, 1);
  Holder holder(id);
  ASSERT_EQ(holder.report(), 't');
  ASSERT_EQ(tt::semaphore_value(248), 0);

  pid_t taker = start_taker(id);
  ASSERT_TRUE(waiters_reach(248, 1));  // it sleeps in the take; TakeOnZero* checks how long
  ASSERT_TRUE(still_running(taker)) << "the take returned while the semaphore was held";

  switch (GetParam()) {
    case Release::GiveBack:
      holder.tell('v');
      EXPECT_EQ(holder.report(), 'v');
      break;
    case Release::Exit:
      holder.tell('x');
      break;
    case Release::Kill:
      kill(holder.pid(), SIGKILL);
      break;
  }
  int status = wait_for(taker, 10);  // well inside the take's own bound
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (GetParam() == Release::GiveBack) EXPECT_TRUE(still_running(holder.pid()));
  // The taker ended holding it too; the system gave that back as well.
  EXPECT_EQ(tt::semaphore_value(248), 1);
}

INSTANTIATE_TEST_SUITE_P(, SemaphoreHeld,
                         testing::Values(Release::GiveBack, Release::Exit, Release::Kill),
                         [](const testing::TestParamInfo<Release>& info) {
                           switch (info.param) {
                             case Release::GiveBack: return "GiveBack";
                             case Release::Exit: return "ExitWhileHolding";
                             case Release::Kill: return "KilledWhileHolding";
                           }
                           return "";
                         });

TEST(SemaphoreUndo, KilledWhileHoldingLeavesTheValueAsBefore) {
  int id = tt::make_semaphore(248, 2);
  Holder holder(id);
  ASSERT_EQ(holder.report(), 't');
  EXPECT_EQ(tt::semaphore_value(248), 1);
  kill(holder.pid(), SIGKILL);
  int status = wait_for(holder.pid(), 10);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(tt::semaphore_value(248), 2);
}

// Both operations carry the undo: a take and a give leave nothing to reverse at exit
// (a give without it would leave the process's +1 of undo owed, here 2 after exit).
TEST(SemaphoreUndo, TakeAndGiveBackLeaveNothingToReverse) {
  int id = tt::make_semaphore(248, 1);
  Holder holder(id);
  ASSERT_EQ(holder.report(), 't');
  holder.tell('v');
  ASSERT_EQ(holder.report(), 'v');
  holder.tell('x');
  int status = wait_for(holder.pid(), 10);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(tt::semaphore_value(248), 1);
}

// The one slow case: nobody ever raises the semaphore, so the take gives up at its bound.
TEST(SemaphorePV, TakeOnZeroFailsAfterTheBound) {
  int id = tt::make_semaphore(248, 0);
  int result = -2;
  Clock::time_point start = Clock::now();
  std::string err = capture_stderr([&] { result = semaphore_p(id); });
  double took = seconds_since(start);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tt::printable(err), tt::printable("semaphore_p failed\n"));
  EXPECT_GE(took, 14.5);
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(tt::semaphore_value(248), 0);
}
