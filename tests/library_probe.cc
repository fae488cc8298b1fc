// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// library_probe: reads queries, one per line as hex digits, and prints for each what the
// request functions make of it (tests/library_probe.h), after one line of hex digit
// values. Built like the programs, so it runs wherever they do (musl builds included).
#include <cstdio>
#include <cstring>

#include "library_probe.h"

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

int main() {
  static char line[2 * probe::MAX_QUERY + 4];
  static char query[probe::MAX_QUERY + 1];
  static char out[16384];
  probe::digit_line(out, sizeof out);
  std::printf("%s\n", out);
  while (std::fgets(line, sizeof line, stdin)) {
    std::size_t n = 0;
    for (const char* s = line; nibble(s[0]) >= 0 && nibble(s[1]) >= 0 && n < probe::MAX_QUERY; s += 2)
      query[n++] = static_cast<char>(nibble(s[0]) * 16 + nibble(s[1]));
    query[n] = 0;
    probe::query_line(query, out, sizeof out);
    std::printf("%s\n", out);
  }
  return 0;
}
