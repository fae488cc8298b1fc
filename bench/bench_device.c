// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

/* The bench's stand-in for the agent daemon, run inside the bench's own namespace.
     bench_device setup DIVISOR   create the forty segments and four semaphores
                                  (values 1, 0, 1, 1) and set temp_comp_divisor
     bench_device agent SECONDS   answer every datagram on 127.0.0.1:4000 with "ACK" at
                                  once; exits after SECONDS (a bound, in case nobody
                                  stops it) or on SIGTERM, printing how many it answered
     bench_device show            print temp_comp, temp_comp_scaled and semaphore 3 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device_table.h"

static char* attach(int row) {
  int id = shmget(BENCH_SEGMENTS[row].key, BENCH_SEGMENTS[row].size, IPC_CREAT | 0666);
  char* p = id == -1 ? (char*)-1 : shmat(id, NULL, 0);
  if (p == (char*)-1) {
    perror("bench_device: segment");
    exit(1);
  }
  return p;
}

static int setup(int divisor) {
  for (int i = 0; i < 40; ++i) attach(i);
  *(int*)(attach(ROW_141) + OFF_DIVISOR) = divisor;
  static const int values[SEM_COUNT] = {1, 0, 1, 1};
  for (int i = 0; i < SEM_COUNT; ++i) {
    int id = semget(SEM_KEY_FIRST + i, 1, IPC_CREAT | 0666);
    if (id == -1 || semctl(id, 0, SETVAL, values[i]) == -1) {
      perror("bench_device: semaphore");
      return 1;
    }
  }
  return 0;
}

static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }

static int agent(int seconds) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = inet_addr("127.0.0.1");
  addr.sin_port = htons(4000);
  if (s < 0 || bind(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("bench_device: agent socket");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term;  /* no SA_RESTART: recvfrom returns and the loop ends */
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGALRM, &sa, NULL);
  alarm((unsigned)seconds);
  unsigned long answered = 0;
  while (!stop) {
    char buf[512];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    if (recvfrom(s, buf, sizeof buf, 0, (struct sockaddr*)&from, &len) < 0) continue;
    if (sendto(s, "ACK", 3, 0, (struct sockaddr*)&from, len) == 3) ++answered;
  }
  printf("agent answered %lu\n", answered);
  return 0;
}

static int show(void) {
  char* s141 = attach(ROW_141);
  char* s153 = attach(ROW_153);
  int id = semget(SEM_KEY_FIRST + 3, 1, 0);
  printf("temp_comp %d scaled %d sem3 %d\n", *(int*)(s141 + OFF_TEMP_COMP),
         *(int*)(s153 + OFF_SCALED), id == -1 ? -1 : semctl(id, 0, GETVAL));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "setup") == 0) return setup(atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "agent") == 0) return agent(atoi(argv[2]));
  if (argc == 2 && strcmp(argv[1], "show") == 0) return show();
  fprintf(stderr, "usage: bench_device setup DIVISOR | agent SECONDS | show\n");
  return 2;
}
