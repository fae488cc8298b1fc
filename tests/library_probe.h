// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// What the setting program's request functions make of one query, as one line of text.
// Compiled into library_probe (built like the programs, on the C library alone, in every
// build, the musl ones too) and into the native test, which compares the two: the
// library's own checks for builds that cannot run GoogleTest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "request.h"
#include "url_decode.h"

namespace probe {

inline constexpr std::size_t MAX_QUERY = 4096;

struct Out {
  char* p;
  std::size_t cap, n = 0;
  void text(const char* s) {
    for (; *s && n + 1 < cap; ++s) p[n++] = *s;
  }
  void number(long long v) {
    char b[24];
    std::snprintf(b, sizeof b, " %lld", v);
    text(b);
  }
  void hex(const char* s, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    text(" ");
    for (std::size_t i = 0; i < len && n + 2 < cap; ++i) {
      p[n++] = digits[static_cast<unsigned char>(s[i]) >> 4];
      p[n++] = digits[static_cast<unsigned char>(s[i]) & 15];
    }
    text(".");
  }
};

// hex_digit_value of every byte value and of negative chars.
inline std::size_t digit_line(char* out, std::size_t cap) {
  Out o{out, cap};
  o.text("digits");
  for (int c = -128; c < 256; ++c) o.number(hex_digit_value(c));
  out[o.n] = 0;
  return o.n;
}

// Decodes, scans, converts, scales by several divisors, formats the reply and escapes the
// name into buffers of several sizes (the truncating ones too). `query` holds no zero byte.
inline std::size_t query_line(const char* query, char* out, std::size_t cap) {
  Out o{out, cap};
  char decoded[MAX_QUERY + 1];
  std::size_t len = std::strlen(query);
  if (len > MAX_QUERY) len = MAX_QUERY;
  std::memcpy(decoded, query, len);
  decoded[len] = 0;
  url_decode(decoded);
  o.hex(decoded, std::strlen(decoded));
  ScanResult r = scan_query(decoded);
  o.number(r.fields);
  o.hex(r.name.data(), r.name.size());
  o.hex(r.params.data(), r.params.size());
  int32_t value = params_to_value(r.params);
  o.number(value);
  for (int32_t d : {10, 1, -1, 7, -100, INT32_MAX, INT32_MIN}) o.number(scale_value(value, d));
  char buf[512];
  for (std::size_t c : {std::size_t{1}, std::size_t{8}, std::size_t{40}, sizeof buf}) {
    std::memset(buf, '#', sizeof buf);
    std::size_t n = format_reply(buf, c, r.name, r.fields == 2 ? 0 : 1, value);
    o.number(static_cast<long long>(n));
    o.hex(buf, c);  // the whole buffer: what was written, terminator and untouched bytes
  }
  for (std::size_t c : {std::size_t{0}, std::size_t{5}, std::size_t{64}, sizeof buf}) {
    std::memset(buf, '#', sizeof buf);
    std::size_t n = html_escape(r.name, buf, c);
    o.number(static_cast<long long>(n));
    o.hex(buf, c < 80 ? c : 80);
  }
  out[o.n] = 0;
  return o.n;
}

}  // namespace probe
