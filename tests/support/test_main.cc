// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// gtest main that also takes --tempcomp-bin= and --tempcomp-runner= (see program.h).
#include <gtest/gtest.h>

#include "program.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  tt::parse_program_flags(argc, argv);
  return RUN_ALL_TESTS();
}
