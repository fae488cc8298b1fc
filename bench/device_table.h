// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

/* The forty segments (key, size) in attach order, and the fields the programs use,
   written out for the bench's C programs (the floors and the device helper). The
   programs' own table is shared/segments.h; a key or size that differs here makes the
   programs fail against the helper's segments, which the bench then reports. */
#ifndef BENCH_DEVICE_TABLE_H
#define BENCH_DEVICE_TABLE_H

static const struct { int key; unsigned size; } BENCH_SEGMENTS[40] = {
    {120, 38484}, {121, 64},  {122, 52},  {123, 30},   {124, 20},  {130, 32},  {131, 40},
    {132, 36},    {133, 44},  {134, 40},  {135, 40},   {136, 32},  {137, 64},  {138, 40},
    {139, 32},    {140, 56},  {147, 64},  {148, 60},   {149, 172}, {119, 84},  {118, 36},
    {141, 44},    {142, 104}, {143, 268}, {145, 1520}, {146, 632}, {150, 4},   {151, 4},
    {152, 24},    {153, 8544}, {154, 24}, {155, 96},   {156, 8},   {220, 6832}, {221, 114},
    {222, 513},   {223, 2},   {224, 3166}, {157, 136}, {158, 4},
};

/* Row indexes of the three segments that hold the fields. */
enum { ROW_141 = 21, ROW_152 = 28, ROW_153 = 29 };
enum { OFF_TEMP_COMP = 0, OFF_DIVISOR = 40, OFF_CGI_FLAGS = 16, OFF_SCALED = 8540 };
enum { SEM_KEY_FIRST = 245, SEM_COUNT = 4 };

/* The floors' attach: forty shmget/shmat in table order, as the programs make them.
   0 when one fails. (Needs <sys/ipc.h> and <sys/shm.h>.) */
static inline int bench_attach_all(char* seg[40]) {
  for (int i = 0; i < 40; ++i) {
    int id = shmget(BENCH_SEGMENTS[i].key, BENCH_SEGMENTS[i].size, IPC_CREAT | 0666);
    if (id == -1) return 0;
    seg[i] = shmat(id, NULL, 0);
    if (seg[i] == (void*)-1) return 0;
  }
  return 1;
}

#endif
