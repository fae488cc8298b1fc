// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The four shared words the programs use. Each is a 32-bit little-endian word at a
// multiple of 4 in a page-aligned segment, read and written with single aligned accesses.
// Valid only after shm_attach_all().
#pragma once

#include <cstdint>

#include "segments.h"

struct FieldDef {
  int32_t key;      // segment that holds the word
  uint32_t offset;  // byte offset inside it
};

inline constexpr FieldDef TEMP_COMP{141, 0};            // value as last set (setting program)
inline constexpr FieldDef TEMP_COMP_DIVISOR{141, 40};   // written by the agent daemon only
inline constexpr FieldDef CGI_FLAGS{152, 16};           // flag bits, mostly the daemon's
inline constexpr FieldDef TEMP_COMP_SCALED{153, 8540};  // temp_comp * 100 / divisor

// The bit both programs set in cgi_flags on every run; neither ever clears it.
inline constexpr uint32_t CGI_TOUCH_BIT = 0x40;

constexpr bool field_fits(FieldDef f) {
  const SegmentRow* row = segment_row(f.key);
  return row && f.offset % 4 == 0 && f.offset + 4 <= row->size;
}
static_assert(field_fits(TEMP_COMP) && field_fits(TEMP_COMP_DIVISOR) && field_fits(CGI_FLAGS) &&
              field_fits(TEMP_COMP_SCALED));
// temp_comp_divisor and temp_comp_scaled are their segments' last words.
static_assert(TEMP_COMP_DIVISOR.offset + 4 == segment_row(141)->size);
static_assert(TEMP_COMP_SCALED.offset + 4 == segment_row(153)->size);
static_assert(__atomic_always_lock_free(sizeof(uint32_t), 0));

// One shared word, accessed atomically with relaxed order (the semaphore orders what
// must be ordered). The compiler's builtins rather than std::atomic_ref: the same code,
// and also there under C++ libraries that lack atomic_ref (libc++ 14, the musl builds).
template <typename T>
class SharedWord {
 public:
  explicit SharedWord(T* word) : word_(word) {}
  T load() const { return __atomic_load_n(word_, __ATOMIC_RELAXED); }
  void store(T value) const { __atomic_store_n(word_, value, __ATOMIC_RELAXED); }
  T fetch_or(T bits) const { return __atomic_fetch_or(word_, bits, __ATOMIC_RELAXED); }

 private:
  T* word_;
};

// The slot lookup happens at compile time; what remains is one load of the slot.
template <typename T, FieldDef F>
inline SharedWord<T> field_ref() {
  static_assert(sizeof(T) == 4 && field_fits(F));
  constexpr void** slot = segment_row(F.key)->slot;
  return SharedWord<T>(reinterpret_cast<T*>(static_cast<unsigned char*>(*slot) + F.offset));
}

inline SharedWord<int32_t> temp_comp() { return field_ref<int32_t, TEMP_COMP>(); }
inline SharedWord<int32_t> temp_comp_divisor() { return field_ref<int32_t, TEMP_COMP_DIVISOR>(); }
inline SharedWord<int32_t> temp_comp_scaled() { return field_ref<int32_t, TEMP_COMP_SCALED>(); }
inline SharedWord<uint32_t> cgi_flags() { return field_ref<uint32_t, CGI_FLAGS>(); }

// Sets CGI_TOUCH_BIT with one atomic OR: the other 31 bits belong to the agent daemon,
// and a plain read-OR-write could undo a change it makes at the same moment.
inline void cgi_touch() { cgi_flags().fetch_or(CGI_TOUCH_BIT); }
