// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The agent daemon's shared-memory segments: the fixed table of forty, their address
// slots, and the attach operations. Both programs attach every row, in table order,
// as the first step of a run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// One slot per segment, named after its key. shm_attach_all() fills each once; from its
// return to the end of the process every slot holds an attached address.
extern void* seg_120;
extern void* seg_121;
extern void* seg_122;
extern void* seg_123;
extern void* seg_124;
extern void* seg_130;
extern void* seg_131;
extern void* seg_132;
extern void* seg_133;
extern void* seg_134;
extern void* seg_135;
extern void* seg_136;
extern void* seg_137;
extern void* seg_138;
extern void* seg_139;
extern void* seg_140;
extern void* seg_147;
extern void* seg_148;
extern void* seg_149;
extern void* seg_119;
extern void* seg_118;
extern void* seg_141;
extern void* seg_142;
extern void* seg_143;
extern void* seg_145;
extern void* seg_146;
extern void* seg_150;
extern void* seg_151;
extern void* seg_152;
extern void* seg_153;
extern void* seg_154;
extern void* seg_155;
extern void* seg_156;
extern void* seg_220;
extern void* seg_221;
extern void* seg_222;
extern void* seg_223;
extern void* seg_224;
extern void* seg_157;
extern void* seg_158;
struct SegmentRow {
  int32_t key;      // the System V key itself (not derived from a path)
  uint32_t size;    // minimum size in bytes, handed to shmget unchanged
  void** slot;      // where shm_attach_all() stores the address
};

// The order is the attach order the device relies on; it is not ascending on purpose.
inline constexpr std::array<SegmentRow, 40> SEGMENT_TABLE{{
    {120, 38484, &seg_120},
    {121, 64, &seg_121},
    {122, 52, &seg_122},
    {123, 30, &seg_123},
    {124, 20, &seg_124},
    {130, 32, &seg_130},
    {131, 40, &seg_131},
    {132, 36, &seg_132},
    {133, 44, &seg_133},
    {134, 40, &seg_134},
    {135, 40, &seg_135},
    {136, 32, &seg_136},
    {137, 64, &seg_137},
    {138, 40, &seg_138},
    {139, 32, &seg_139},
    {140, 56, &seg_140},
    {147, 64, &seg_147},
    {148, 60, &seg_148},
    {149, 172, &seg_149},
    {119, 84, &seg_119},
    {118, 36, &seg_118},
    {141, 44, &seg_141},
    {142, 104, &seg_142},
    {143, 268, &seg_143},
    {145, 1520, &seg_145},
    {146, 632, &seg_146},
    {150, 4, &seg_150},
    {151, 4, &seg_151},
    {152, 24, &seg_152},
    {153, 8544, &seg_153},
    {154, 24, &seg_154},
    {155, 96, &seg_155},
    {156, 8, &seg_156},
    {220, 6832, &seg_220},
    {221, 114, &seg_221},
    {222, 513, &seg_222},
    {223, 2, &seg_223},
    {224, 3166, &seg_224},
    {157, 136, &seg_157},
    {158, 4, &seg_158},}};

// shmget flags: IPC_CREAT | 0666. No IPC_EXCL: an existing segment is opened as it is.
inline constexpr int SHM_FLAGS = 0x3B6;

// Attaches (creating, zero-filled, when missing) the segment of `key` that is at least
// `size` bytes. Never returns on failure: writes "shmget failed\n" or "shmat failed\n"
// to standard error and exits with status 1.
void* shm_attach(int32_t key, uint32_t size);

// Attaches every row of SEGMENT_TABLE in order and fills its slot. A failing row ends
// the process inside shm_attach(); rows before it stay attached until exit.
void shm_attach_all();

// The row of `key`, or nullptr when the key is not in the table.
constexpr const SegmentRow* segment_row(int32_t key) {
  for (const SegmentRow& row : SEGMENT_TABLE)
    if (row.key == key) return &row;
  return nullptr;
}

namespace segment_table_checks {
constexpr bool keys_distinct() {
  for (std::size_t i = 0; i < SEGMENT_TABLE.size(); ++i)
    for (std::size_t j = i + 1; j < SEGMENT_TABLE.size(); ++j)
      if (SEGMENT_TABLE[i].key == SEGMENT_TABLE[j].key) return false;
  return true;
}
constexpr bool slots_distinct() {
  for (std::size_t i = 0; i < SEGMENT_TABLE.size(); ++i)
    for (std::size_t j = i + 1; j < SEGMENT_TABLE.size(); ++j)
      if (SEGMENT_TABLE[i].slot == SEGMENT_TABLE[j].slot) return false;
  return true;
}
}  // namespace segment_table_checks

static_assert(SEGMENT_TABLE.size() == 40);
static_assert(segment_table_checks::keys_distinct(), "a key appears twice");
static_assert(segment_table_checks::slots_distinct(), "two rows share a slot");
static_assert(SEGMENT_TABLE.front().key == 120 && SEGMENT_TABLE.back().key == 158);
static_assert(segment_row(141)->size == 44 && segment_row(141)->slot == &seg_141);
static_assert(segment_row(152)->size == 24 && segment_row(152)->slot == &seg_152);
static_assert(segment_row(153)->size == 8544 && segment_row(153)->slot == &seg_153);
static_assert(!segment_row(125) && !segment_row(129) && !segment_row(144) && !segment_row(159) &&
              !segment_row(219));
