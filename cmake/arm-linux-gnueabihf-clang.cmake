# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Cross build for the device with clang: 32-bit little-endian ARM, hard float (Debian
# armhf). clang brings no C library or runtime of its own for this target: it takes the
# headers, crt files, libgcc and libstdc++ of the GNU cross toolchain
# (/usr/lib/gcc-cross/arm-linux-gnueabihf/<version>, /usr/arm-linux-gnueabihf) and links
# with its linker, arm-linux-gnueabihf-ld.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The same target as the GNU cross compiler's defaults: ARMv7-A, VFPv3-D16, hard float.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
# ctest and gtest_discover_tests run target executables through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
