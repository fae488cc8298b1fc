// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace tt {
namespace {
std::string g_dir;
std::vector<std::string> g_runner;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) parts.push_back(item);
  return parts;
}

#if defined(__x86_64__)
constexpr unsigned HOST_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned HOST_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr unsigned HOST_AUDIT_ARCH = AUDIT_ARCH_ARM;   // the driver on a 32-bit ARM kernel
#else
constexpr unsigned HOST_AUDIT_ARCH = 0;
#endif

// A seccomp filter under which every call of each listed system call fails with its
// errno (socket() with EMFILE, as when the process has run out of descriptors; shmat()
// with ENOMEM, as for a segment larger than the address space). Filtering the host's
// system calls also covers a program run under qemu-arm, which makes the host call for
// its guest. Built before fork, so the child allocates nothing; empty when the host's
// architecture is not known here.
struct Denied {
  unsigned nr;
  int error;
};
std::vector<sock_filter> deny_filter(const std::vector<Denied>& calls) {
  if (!HOST_AUDIT_ARCH || calls.empty()) return {};
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HOST_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const Denied& d : calls) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, d.nr, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(d.error)));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return code;
}

// In the child before exec. False when the filter is empty or cannot be set.
bool install_filter(std::vector<sock_filter>& code) {
  if (code.empty()) return false;
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

// Writes the program's whole input before it is waited for. The pipe is grown to hold
// it (up to 1 MiB), so the write does not wait for a program that reads late or never; a
// larger input waits for the program to read it or to exit. A program that exits without
// reading makes the write fail with EPIPE: that ends its input and is no fault of the
// driver, so SIGPIPE is blocked for this thread meanwhile and one raised here is taken
// back. The signal's disposition stays as it was, here and in the programs started.
void feed_stdin(int fd, const std::string& data) {
  if (data.empty()) return;
  constexpr std::size_t MOST = 1 << 20;  // the unprivileged limit (fs.pipe-max-size)
  if (data.size() > 65536) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min(data.size(), MOST)));
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (!(n < 0 && errno == EINTR))
      break;  // EPIPE: the program is gone; anything else: it gets what was written
  }
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

void drain(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
}
}  // namespace

const std::string& program_dir() { return g_dir; }
const std::vector<std::string>& program_runner() { return g_runner; }

void parse_program_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--tempcomp-bin=", 0) == 0)
      g_dir = a.substr(15);
    else if (a.rfind("--tempcomp-runner=", 0) == 0)
      g_runner = split(a.substr(18), ',');
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
}

std::vector<std::string> command_for(const std::string& program) {
  std::vector<std::string> cmd = g_runner;
  cmd.push_back(program.find('/') == std::string::npos ? g_dir + "/" + program : program);
  return cmd;
}

ExecLine exec_line(const RunSpec& spec) {
  ExecLine line;
  line.args = command_for(spec.program);
  for (const std::string& a : spec.args) line.args.push_back(a);
  for (const auto& [k, v] : spec.env) line.env.push_back(k + "=" + v);
  for (std::string& s : line.args) line.argv.push_back(s.data());
  line.argv.push_back(nullptr);
  for (std::string& s : line.env) line.envp.push_back(s.data());
  line.envp.push_back(nullptr);
  return line;
}

Child start(const RunSpec& spec) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return {};
  ExecLine line = exec_line(spec);
  std::vector<char*>& argv = line.argv;
  std::vector<char*>& envp = line.envp;

  std::vector<Denied> denied;
  if (spec.deny_socket) denied.push_back({__NR_socket, EMFILE});
  if (spec.deny_shmat) denied.push_back({__NR_shmat, ENOMEM});
  std::vector<sock_filter> filter = deny_filter(denied);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    if (spec.close_stdout)
      close(1);
    else
      dup2(spec.stdout_fd >= 0 ? spec.stdout_fd : out[1], 1);
    dup2(err[1], 2);
    if (spec.drop_ipc_owner) {
      // Root in the test's namespace bypasses IPC permission bits; without this
      // capability in the bounding set, exec leaves the program without it.
      prctl(PR_CAPBSET_DROP, CAP_IPC_OWNER, 0, 0, 0);
    }
    if (spec.drop_dac_override) {
      // The same for files: root would otherwise write into a folder of mode 0555.
      prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    if (!denied.empty() && !install_filter(filter)) {
      std::fprintf(stderr, "cannot deny system calls: %s\n", std::strerror(errno));
      _exit(126);
    }
    execvpe(argv[0], argv.data(), envp.data());  // PATH of the test, for the runner
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  feed_stdin(in[1], spec.stdin_data);
  close(in[1]);
  return {pid, out[0], err[0]};
}

Run wait(Child& child, double timeout_seconds) {
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    int left_ms = static_cast<int>((timeout_seconds - elapsed()) * 1000);
    if (left_ms <= 0) {
      kill(child.pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::string& into = i == 0 ? r.out : r.err;
      std::size_t before = into.size();
      drain(fds[i].fd, into);
      if (into.size() == before) (i == 0 ? out_open : err_open) = false;
    }
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.out_fd);
  close(child.err_fd);
  r.seconds = elapsed();
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

Run run(const RunSpec& spec) {
  Child c = start(spec);
  return wait(c, spec.timeout_seconds);
}

std::string printable(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    char buf[8];
    if (c == '\n')
      s += "\\n";
    else if (c == '\r')
      s += "\\r";
    else if (c == '\\')
      s += "\\\\";
    else if (c < 0x20 || c >= 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else
      s += static_cast<char>(c);
  }
  return s;
}

}  // namespace tt
