// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "semaphores.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <ctime>

// Wraps the System V semaphore calls so that a failure comes back as a value instead of ending the
// run. semaphore_open_all() has to run first, because sem_ids holds -1 until then. A refused key
// also leaves -1, which makes the later semaphore_p() fail.
std::array<int, 4> sem_ids{-1, -1, -1, -1};

namespace {
template <std::size_t N>
void complain(const char (&msg)[N]) {
  ssize_t ignored = write(STDERR_FILENO, msg, N - 1);
  (void)ignored;
}

// The caller defines union semun (see semctl(2)).
union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};
}  // namespace

void semaphore_open_all(int init) {
  for (std::size_t i = 0; i < SEMAPHORE_KEYS.size(); ++i)
    sem_ids[i] = semget(static_cast<key_t>(SEMAPHORE_KEYS[i]), 1, SEM_FLAGS);
  if (init)
    for (std::size_t i = 0; i < sem_ids.size(); ++i)
      semaphore_set_value(sem_ids[i], SEMAPHORE_INITIAL_VALUES[i]);
}

int semaphore_set_value(int id, int value) {
  semun arg{};
  arg.val = value;
  return semctl(id, 0, SETVAL, arg) == -1 ? 0 : 1;
}

int semaphore_p(int id) {
  sembuf op{0, -1, SEM_UNDO};
  timespec limit{SEMAPHORE_P_TIMEOUT_SECONDS, 0};
  // Expiry and an interrupting signal both return -1 and count as a failed take; there is no
  // retry.
  if (semtimedop(id, &op, 1, &limit) == -1) {
    complain("semaphore_p failed\n");
    return 0;
  }
  return 1;
}

int semaphore_v(int id) {
  sembuf op{0, 1, SEM_UNDO};
  if (semop(id, &op, 1) == -1) {
    complain("semaphore_v failed\n");
    return 0;
  }
  return 1;
}
