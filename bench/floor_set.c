// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

/* Floor of tempcomp_set on its ACK path: the same system calls (forty shmget/shmat, four
   semget, socket and its receive timeout, the take and give-back of semaphore 3 with
   undo, one UDP exchange with the agent daemon, one write of the reply) and nothing
   else. The value is read with atoi from after the last '='; no decoding. */
#define _GNU_SOURCE /* semtimedop */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "device_table.h"

int main(void) {
  char* seg[40];
  if (!bench_attach_all(seg)) return 1;
  int sem[SEM_COUNT];
  for (int i = 0; i < SEM_COUNT; ++i) sem[i] = semget(SEM_KEY_FIRST + i, 1, IPC_CREAT | 0666);
  int s = socket(AF_INET, SOCK_DGRAM, 17);
  if (s < 0) return 1;
  struct timeval limit = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct sockaddr_in agent;
  memset(&agent, 0, sizeof agent);
  agent.sin_family = AF_INET;
  agent.sin_addr.s_addr = inet_addr("127.0.0.1");
  agent.sin_port = htons(4000);
  __atomic_fetch_or((unsigned*)(seg[ROW_152] + OFF_CGI_FLAGS), 0x40u, __ATOMIC_RELAXED);
  printf("%s\n\n", "Content-Type:text/html;charset=UTF-8");

  const char* query = getenv("QUERY_STRING");
  const char* eq = query ? strrchr(query, '=') : NULL;
  int value = eq ? atoi(eq + 1) : 0;
  struct sembuf op = {0, -1, SEM_UNDO};
  struct timespec wait = {15, 0};
  if (semtimedop(sem[3], &op, 1, &wait) == -1) return 1;
  *(int*)(seg[ROW_141] + OFF_TEMP_COMP) = value;
  *(int*)(seg[ROW_153] + OFF_SCALED) = value * 100 / *(int*)(seg[ROW_141] + OFF_DIVISOR);
  const char* remote = getenv("REMOTE_ADDR");
  char buf[256];
  memset(buf, 0, sizeof buf);
  int n = snprintf(buf, sizeof buf, "%s,%s,", remote ? "Web Browser" : "Shell", remote ? remote : "----");
  memcpy(buf + n, "saveToFile", 10);
  sendto(s, buf, (size_t)n + 10, 0, (struct sockaddr*)&agent, sizeof agent);
  memset(buf, 0, sizeof buf);
  struct sockaddr_in from;
  socklen_t len = sizeof from;
  int ok = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr*)&from, &len) >= 0 &&
           memcmp(buf, "NAK", 3) != 0;
  op.sem_op = 1;
  semop(sem[3], &op, 1);
  printf("%s\n%s\n%d\n%d\n", "EMDTempComp", ok ? "(ACK" : "(NAK", value, 0);
  return 0;
}
