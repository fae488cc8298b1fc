// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "device.h"

#include "program.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace tt {

const std::vector<SegmentSpec>& device_segments() {
  static const std::vector<SegmentSpec> table = {
      {120, 38484}, {121, 64},   {122, 52},  {123, 30},   {124, 20},  {130, 32},   {131, 40},
      {132, 36},    {133, 44},   {134, 40},  {135, 40},   {136, 32},  {137, 64},   {138, 40},
      {139, 32},    {140, 56},   {147, 64},  {148, 60},   {149, 172}, {119, 84},   {118, 36},
      {141, 44},    {142, 104},  {143, 268}, {145, 1520}, {146, 632}, {150, 4},    {151, 4},
      {152, 24},    {153, 8544}, {154, 24},  {155, 96},   {156, 8},   {220, 6832}, {221, 114},
      {222, 513},   {223, 2},    {224, 3166}, {157, 136}, {158, 4}};
  return table;
}

// Stops at the first refusal and leaves the segments made so far in place. Without IPC_EXCL an
// existing segment is opened as it is, so its contents and permission bits stay; asking for more
// than its size fails.
bool make_segments(const DeviceOptions& o) {
  for (const SegmentSpec& s : device_segments()) {
    if (std::find(o.leave_out.begin(), o.leave_out.end(), s.key) != o.leave_out.end()) continue;
    bool resized = o.size_of.count(s.key) > 0;
    std::size_t size = resized ? o.size_of.at(s.key) : s.size;
    int mode = o.mode_of.count(s.key) ? o.mode_of.at(s.key) : 0666;
    // Another size may be larger than memory (one that cannot be mapped): not reserved.
    if (shmget(s.key, size, IPC_CREAT | mode | (resized ? SHM_NORESERVE : 0)) == -1) return false;
  }
  return true;
}

std::size_t unmappable_segment_size() {
  // A 32-bit driver (on a 32-bit ARM kernel) runs 32-bit programs directly. Its kernel
  // takes no segment above SHMMAX (4 GiB less 16 MiB) and gives a process 3 GiB: a size
  // between the two can be made but never mapped, even with a whole 4 GiB (compat).
  if constexpr (sizeof(void*) == 4) return 0xFEFFF000u;
  // 64-bit drivers: a program under the ARM emulator, or a native one.
  return program_runner().empty() ? static_cast<std::size_t>(uint64_t{200} << 40) : 0xFFFF0000u;
}

// IPC_RMID only marks a segment that is still attached somewhere; its memory goes with the last
// detach.
void remove_segments() {
  for (const SegmentSpec& s : device_segments()) {
    int id = shmget(s.key, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
}

bool segment_exists(int key) { return shmget(key, 0, 0) != -1; }

std::size_t segment_size(int key) {
  int id = shmget(key, 0, 0);
  shmid_ds ds{};
  if (id == -1 || shmctl(id, IPC_STAT, &ds) == -1) return 0;
  return ds.shm_segsz;
}

int segment_mode(int key) {
  int id = shmget(key, 0, 0);
  shmid_ds ds{};
  if (id == -1 || shmctl(id, IPC_STAT, &ds) == -1) return -1;
  return static_cast<int>(ds.shm_perm.mode & 0777);
}

namespace {
// shmat reports failure as -1 rather than null, so it is translated here. The caller must shmdt a
// non-null result.
unsigned char* attach(int key) {
  int id = shmget(key, 0, 0);
  if (id == -1) return nullptr;
  void* p = shmat(id, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<unsigned char*>(p);
}
}  // namespace

// The offset is not checked and must leave four bytes: in key 153, of 8544 bytes, 8540 is the last
// word. memcpy lets it be unaligned.
int32_t read_word(int key, std::size_t offset) {
  unsigned char* p = attach(key);
  if (!p) return INT32_MIN + 12345;  // an unlikely value, so a missing segment shows
  int32_t v;
  std::memcpy(&v, p + offset, 4);
  shmdt(p);
  return v;
}

void write_word(int key, std::size_t offset, int32_t value) {
  unsigned char* p = attach(key);
  if (!p) return;
  std::memcpy(p + offset, &value, 4);
  shmdt(p);
}

std::vector<unsigned char> read_bytes(int key) {
  std::size_t n = segment_size(key);
  unsigned char* p = attach(key);
  if (!p) return {};
  std::vector<unsigned char> bytes(p, p + n);
  shmdt(p);
  return bytes;
}

// SETVAL also runs on a semaphore that already existed, so a repeated call resets its value, while
// the mode counts only at creation.
int make_semaphore(int key, int value, int mode) {
  int id = semget(key, 1, IPC_CREAT | mode);
  if (id == -1) return -1;
  semctl(id, 0, SETVAL, value);
  return id;
}

void make_semaphores(int v245, int v246, int v247, int v248) {
  make_semaphore(245, v245);
  make_semaphore(246, v246);
  make_semaphore(247, v247);
  make_semaphore(248, v248);
}

int semaphore_id(int key) { return semget(key, 0, 0); }

int semaphore_value(int key) {
  int id = semaphore_id(key);
  return id == -1 ? -1 : semctl(id, 0, GETVAL);
}

// The divisor comes last because it is written into segment 141, which make_segments creates.
void make_device(int32_t divisor) {
  make_segments();
  make_semaphores();
  set_divisor(divisor);
}

}  // namespace tt
