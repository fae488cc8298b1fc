// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

/* Needs libc alone; the footprint tests link it with one more library each (see
   tests/CMakeLists.txt) to show that the check names every library it should refuse. */
#include <stdio.h>

int main(int argc, char** argv) {
  (void)argv;
  printf("%d\n", argc);
  return 0;
}
