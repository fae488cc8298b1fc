// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Differential fuzzer of url_decode: for every input the whole buffer (every byte of the
// input and its terminator) must come out as the plain model below leaves it. The model
// follows the decoding steps literally: length first, an index loop into a scratch area
// of length + 1, then a copy back up to and including the first zero. The decoder under
// test works in place; any difference in any byte is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "url_decode.h"

namespace {
int model_digit(unsigned char b) {
  static const char lower[] = "0123456789abcdef";
  static const char upper[] = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v)
    if (b == static_cast<unsigned char>(lower[v]) || b == static_cast<unsigned char>(upper[v]))
      return v;
  return -1;
}

void model_decode(unsigned char* s) {
  std::size_t n = std::strlen(reinterpret_cast<char*>(s));
  std::vector<unsigned char> scratch(n + 1);
  std::size_t i = 0, j = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c == '\\') {
      i = i + 1;
    } else if (c == '%') {
      int d1 = model_digit(s[i + 1]);                     // i + 1 <= n: at worst the terminator
      int d2 = i + 1 < n ? model_digit(s[i + 2]) : -1;    // a lone last '%': nothing beyond
      scratch[j] = static_cast<unsigned char>((16 * d1 + d2) & 0xFF);
      j = j + 1;
      i = i + 3;
    } else {
      scratch[j] = c;
      j = j + 1;
      i = i + 1;
    }
  }
  scratch[j] = 0;
  for (std::size_t k = 0;; ++k) {
    s[k] = scratch[k];
    if (scratch[k] == 0) break;
  }
}

void dump(const char* what, const unsigned char* p, std::size_t n) {
  std::fprintf(stderr, "%s:", what);
  for (std::size_t k = 0; k < n; ++k) std::fprintf(stderr, " %02x", p[k]);
  std::fprintf(stderr, "\n");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Exactly size + 1 bytes on the heap, so a read past the terminator is an ASan report.
  std::size_t total = size + 1;
  auto* got = static_cast<unsigned char*>(std::malloc(total));
  auto* want = static_cast<unsigned char*>(std::malloc(total));
  if (!got || !want) std::abort();
  if (size) std::memcpy(got, data, size);
  got[size] = 0;
  std::memcpy(want, got, total);

  url_decode(reinterpret_cast<char*>(got));
  model_decode(want);
  if (std::memcmp(got, want, total) != 0) {
    dump("input", data, size);
    dump("url_decode", got, total);
    dump("model", want, total);
    std::abort();
  }

  // The digit values the decoder relies on, for the first byte, with high bits set too.
  if (size) {
    int b = data[0];
    int want_digit = model_digit(data[0]);
    if (hex_digit_value(b) != want_digit || hex_digit_value(b | 0x7FFFFF00) != want_digit ||
        hex_digit_value(b - 256) != want_digit)
      std::abort();
  }
  std::free(got);
  std::free(want);
  return 0;
}
