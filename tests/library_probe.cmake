# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# library_probe (library_probe.cc): the request functions on the C library alone, built
# like the programs in every build; the native library_probe_test drives it.
add_executable(library_probe library_probe.cc)
target_link_libraries(library_probe PRIVATE tempcomp_set_core tempcomp_lean)
target_include_directories(library_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_options(library_probe PRIVATE -static-libgcc -Wl,--as-needed)
