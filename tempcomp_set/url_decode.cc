// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "url_decode.h"

int hex_digit_value(int c) {
  unsigned b = static_cast<unsigned>(c) & 0xFFu;
  if (b >= '0' && b <= '9') return static_cast<int>(b - 0x30);
  if (b >= 'a' && b <= 'f') return static_cast<int>(b - 0x57);
  if (b >= 'A' && b <= 'F') return static_cast<int>(b - 0x37);
  return -1;
}

// The output never overtakes the input (a byte in gives at most a byte out), so the
// decode runs in place with no scratch buffer: no allocation, no length limit. Every
// write lands on a byte already read, and nothing is written past the new terminator,
// so the whole buffer ends up as a decode into scratch copied back up to its first zero
// would leave it (fuzz/url_decode_fuzz.cc checks exactly that).
void url_decode(char* str) {
  auto* s = reinterpret_cast<unsigned char*>(str);
  unsigned char* out = s;
  const unsigned char* in = s;
  while (*in) {
    unsigned char c = *in;
    if (c == '\\') {
      ++in;
      continue;
    }
    if (c != '%') {
      *out++ = c;
      ++in;
      continue;
    }
    int d1 = hex_digit_value(in[1]);
    int d2 = in[1] ? hex_digit_value(in[2]) : -1;  // never look past the terminator
    unsigned char b = static_cast<unsigned char>(16 * d1 + d2);
    *out = b;
    if (b == 0) return;  // a decoded zero ends the string
    ++out;
    if (!in[1] || !in[2]) break;  // the escape ran into the terminator
    in += 3;
  }
  *out = 0;
}
