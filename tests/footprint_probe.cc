// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Needs libstdc++ on purpose: footprint.detects_extra_library shows that the footprint
// check fails on such a program rather than passing whatever it is given.
#include <iostream>
#include <string>

int main(int argc, char**) {
  std::string s(static_cast<std::size_t>(argc), 'x');
  std::cout << s << '\n';
  return 0;
}
