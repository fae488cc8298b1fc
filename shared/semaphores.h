// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The agent daemon's four System V semaphores (keys 245..248, one semaphore each).
// Only the setting program uses them: semaphore 3 (key 248) guards its change.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::array<int32_t, 4> SEMAPHORE_KEYS{245, 246, 247, 248};
// Values given when semaphore_open_all() is asked to initialise (the agent daemon does).
inline constexpr std::array<int, 4> SEMAPHORE_INITIAL_VALUES{1, 0, 1, 1};
inline constexpr int SEM_FLAGS = 0x3B6;  // IPC_CREAT | 0666, no IPC_EXCL
inline constexpr std::size_t SEMAPHORE_3 = 3;

// A take gives up after this long, so a semaphore that nobody ever raises (one this
// program created because the daemon had not) cannot hang every later request.
inline constexpr int SEMAPHORE_P_TIMEOUT_SECONDS = 15;

// Identifiers in key order; -1 where the system refused the key. Static storage: it
// cannot fail to exist, and it is filled only by semaphore_open_all().
extern std::array<int, 4> sem_ids;

// Opens (creating when missing) the four keys into sem_ids; with a non-zero `init` also
// gives them SEMAPHORE_INITIAL_VALUES. Reports nothing.
void semaphore_open_all(int init);

// SETVAL on semaphore 0 of `id`. 1 when the system took it, 0 otherwise; writes nothing.
int semaphore_set_value(int id, int value);

// Take (-1) and give back (+1) semaphore 0 of `id`, both with SEM_UNDO so the system
// gives back what a dying process held. 1 on success; 0 with "semaphore_p failed\n" /
// "semaphore_v failed\n" on standard error. The take waits at most
// SEMAPHORE_P_TIMEOUT_SECONDS.
int semaphore_p(int id);
int semaphore_v(int id);
