// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// A stand-in for what the agent daemon leaves in the system: the forty segments, the
// semaphores, and the fields, made and read directly by the test (not through the
// library under test).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tt {

struct SegmentSpec {
  int key;
  std::size_t size;
};

// The table as the device defines it, written out independently of the library.
const std::vector<SegmentSpec>& device_segments();

struct DeviceOptions {
  std::vector<int> leave_out;               // keys not created
  std::map<int, std::size_t> size_of;       // keys created with another size (not reserved)
  std::map<int, int> mode_of;               // keys created with other permission bits
};

// Creates (or opens) the segments, zero-filled when new. False when one was refused.
bool make_segments(const DeviceOptions& options = {});

// Removes the table's segments that exist (a test's namespace starts without any).
void remove_segments();

// A segment size no process of the program's word size can map: beyond a 64-bit process's
// 47-bit address space, or, for the 32-bit ARM program, beyond what its 4 GiB leave free.
std::size_t unmappable_segment_size();

bool segment_exists(int key);
std::size_t segment_size(int key);   // 0 when there is none
int segment_mode(int key);           // its permission bits (& 0777), -1 when there is none

// 32-bit words in a segment, attached fresh for each access.
int32_t read_word(int key, std::size_t offset);
void write_word(int key, std::size_t offset, int32_t value);
std::vector<unsigned char> read_bytes(int key);   // the whole segment

// The four fields.
inline int32_t temp_comp() { return read_word(141, 0); }
inline int32_t temp_comp_divisor() { return read_word(141, 40); }
inline int32_t temp_comp_scaled() { return read_word(153, 8540); }
inline uint32_t cgi_flags() { return static_cast<uint32_t>(read_word(152, 16)); }
inline void set_temp_comp(int32_t v) { write_word(141, 0, v); }
inline void set_divisor(int32_t v) { write_word(141, 40, v); }
inline void set_temp_comp_scaled(int32_t v) { write_word(153, 8540, v); }
inline void set_cgi_flags(uint32_t v) { write_word(152, 16, static_cast<int32_t>(v)); }

// Semaphores 245..248, one each. Returns the identifier, or -1.
int make_semaphore(int key, int value, int mode = 0666);
void make_semaphores(int v245 = 1, int v246 = 0, int v247 = 1, int v248 = 1);
int semaphore_id(int key);            // -1 when there is none
int semaphore_value(int key);         // -1 when there is none

// A whole device as the agent daemon leaves it: segments, semaphores, a divisor.
void make_device(int32_t divisor = 10);

}  // namespace tt
