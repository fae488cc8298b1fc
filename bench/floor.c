// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

/* Floor of tempcomp_get: the least a C program does for the same reply. It makes the
   same system calls (forty shmget/shmat, one write of the reply) and nothing else, so
   the bench can show what the C++ program costs on top of them. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "device_table.h"

int main(void) {
  char* seg[40];
  if (!bench_attach_all(seg)) return 1;
  __atomic_fetch_or((unsigned*)(seg[ROW_152] + OFF_CGI_FLAGS), 0x40u, __ATOMIC_RELAXED);
  printf("%s\n\n", "Content-Type:text/html;charset=UTF-8");
  printf("%d\n%d\n%d\n", *(int*)(seg[ROW_141] + OFF_DIVISOR), *(int*)(seg[ROW_153] + OFF_SCALED),
         *(int*)(seg[ROW_141] + OFF_TEMP_COMP));
  return 0;
}
