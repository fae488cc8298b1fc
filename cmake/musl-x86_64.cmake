# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Static musl build for x86_64 with clang (see musl.cmake): runs on this machine as it is.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TEMPCOMP_MUSL_TRIPLE x86_64-linux-musl)
set(TEMPCOMP_MUSL_GCC gcc)
set(TEMPCOMP_MUSL_TARGET_FLAGS "")
set(TEMPCOMP_MUSL_LOADER ld-musl-x86_64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
