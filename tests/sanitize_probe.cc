// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Two deliberate faults, for the sanitizer build to report and end on:
//   sanitize_probe heap      writes one byte past a heap block
//   sanitize_probe overflow  overflows a signed int
// An unsanitized build runs through them and prints "not reported".
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  volatile int n = 8;  // volatile: the compiler may neither fold the fault nor drop it
  if (std::strcmp(argv[1], "heap") == 0) {
    void* block = std::malloc(n);
    if (block == nullptr) return 2;
    static_cast<volatile char*>(block)[n] = 1;
    std::free(block);
  } else if (std::strcmp(argv[1], "overflow") == 0) {
    volatile int big = INT_MAX;
    volatile int sum = big + n;
    (void)sum;
  } else {
    return 2;
  }
  std::puts("not reported");
  return 0;
}
