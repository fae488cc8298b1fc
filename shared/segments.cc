// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "segments.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>

// Maps the shared segments into the process and publishes their addresses through one global
// pointer each. The pointers stay null until shm_attach_all() has walked SEGMENT_TABLE, so
// accessors such as temp_comp() must not run before it. A failure at any row ends the process
// through die(), which is why callers get no result to check.
void* seg_120 = nullptr;
void* seg_121 = nullptr;
void* seg_122 = nullptr;
void* seg_123 = nullptr;
void* seg_124 = nullptr;
void* seg_130 = nullptr;
void* seg_131 = nullptr;
void* seg_132 = nullptr;
void* seg_133 = nullptr;
void* seg_134 = nullptr;
void* seg_135 = nullptr;
void* seg_136 = nullptr;
void* seg_137 = nullptr;
void* seg_138 = nullptr;
void* seg_139 = nullptr;
void* seg_140 = nullptr;
void* seg_147 = nullptr;
void* seg_148 = nullptr;
void* seg_149 = nullptr;
void* seg_119 = nullptr;
void* seg_118 = nullptr;
void* seg_141 = nullptr;
void* seg_142 = nullptr;
void* seg_143 = nullptr;
void* seg_145 = nullptr;
void* seg_146 = nullptr;
void* seg_150 = nullptr;
void* seg_151 = nullptr;
void* seg_152 = nullptr;
void* seg_153 = nullptr;
void* seg_154 = nullptr;
void* seg_155 = nullptr;
void* seg_156 = nullptr;
void* seg_220 = nullptr;
void* seg_221 = nullptr;
void* seg_222 = nullptr;
void* seg_223 = nullptr;
void* seg_224 = nullptr;
void* seg_157 = nullptr;
void* seg_158 = nullptr;
namespace {
// Raw bytes, no formatting: stdio may not be usable, and the caller exits at once.
template <std::size_t N>
[[noreturn]] void die(const char (&msg)[N]) {
  ssize_t ignored = write(STDERR_FILENO, msg, N - 1);
  (void)ignored;
  std::exit(1);
}
}  // namespace

void* shm_attach(int32_t key, uint32_t size) {
  // An existing segment smaller than `size` makes shmget fail, so a size mismatch stops the run
  // here instead of at a later field access.
  int id = shmget(static_cast<key_t>(key), size, SHM_FLAGS);
  if (id == -1) die("shmget failed\n");
  void* addr = shmat(id, nullptr, 0);
  // shmat signals failure with the address -1, not with null.
  if (addr == reinterpret_cast<void*>(-1)) die("shmat failed\n");
  return addr;
}

void shm_attach_all() {
  for (const SegmentRow& row : SEGMENT_TABLE) *row.slot = shm_attach(row.key, row.size);
}
