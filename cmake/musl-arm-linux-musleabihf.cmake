# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Static musl build for the device (32-bit ARM, hard float) with clang (see musl.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TEMPCOMP_MUSL_TRIPLE arm-linux-musleabihf)
set(TEMPCOMP_MUSL_GCC arm-linux-gnueabihf-gcc)
set(TEMPCOMP_MUSL_LOADER ld-musl-armhf.so.1)
# The same target as the glibc builds: ARMv7-A, VFPv3-D16, hard float.
set(TEMPCOMP_MUSL_TARGET_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
# Static: qemu-arm needs no library folder.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
