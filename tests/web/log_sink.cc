// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// A stand-in for the device's syslog: binds a datagram socket (the test mounts it over
// /dev/log in a mount namespace of its own) and counts every byte sent to it.
//
// usage: log_sink SOCKET COPY_FILE
// Each message is appended to COPY_FILE as one line (length, a space, the message with
// newlines as \n), so the test sees what arrived and in what order. The copy is
// written as the messages come in, with no buffering: a reader sees each one once its
// sender's next action (a marker message, for instance) is visible. "ready" goes to
// standard output once the socket accepts messages.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: log_sink SOCKET COPY_FILE\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "log_sink: socket path too long\n");
    return 2;
  }
  std::strcpy(addr.sun_path, argv[1]);
  int copy = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (copy < 0) {
    std::perror("log_sink: copy file");
    return 1;
  }
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("log_sink: bind");
    return 1;
  }
  // The server user sends to it, as to a real /dev/log.
  chmod(argv[1], 0666);
  // A big receive queue: the sink is not the bottleneck under a flood.
  int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::printf("ready\n");
  std::fflush(stdout);

  static char buf[1 << 16];
  static char line[2 * sizeof buf + 32];
  for (;;) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("log_sink: recv");
      return 1;
    }
    size_t len = static_cast<size_t>(std::snprintf(line, 32, "%zd ", n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        line[len++] = '\\';
        line[len++] = 'n';
      } else {
        line[len++] = buf[i];
      }
    }
    line[len++] = '\n';
    if (!write_all(copy, line, len)) {
      std::perror("log_sink: write");
      return 1;
    }
  }
}
