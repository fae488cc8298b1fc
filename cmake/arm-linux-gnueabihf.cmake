# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Cross build for the device: 32-bit little-endian ARM, hard float (Debian armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC's "parameter passing changed in GCC 7.1" notes are about ABI history, not our code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# ctest and gtest_discover_tests run target executables through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
