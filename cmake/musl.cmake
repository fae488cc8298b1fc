# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Static musl builds with clang (included by musl-x86_64.cmake and musl-arm-linux-musleabihf.cmake,
# which set TEMPCOMP_MUSL_TRIPLE, TEMPCOMP_MUSL_GCC and the target flags first).
# Debian's musl-dev packages bring musl's headers, crt files and libc.a under
# /usr/include/<triple> and /usr/lib/<triple>, but no C++ compiler or library for musl.
#
# C++ headers: libc++ 14's, told it sits on musl (_LIBCPP_HAS_MUSL_LIBC). libstdc++'s are
# configured for glibc and stop at glibc-only names (__GLIBC_PREREQ, __locale_t,
# pthread_cond_clockwait). The programs take only header-only parts (string_view, array,
# cstdio, ...), so no C++ library is linked; libc++ 14 lacks std::atomic_ref, which is why
# shared/fields.h uses the compiler's __atomic builtins.
#
# Linking: lld, fully static, with no default libraries: musl's crt1.o crti.o, the
# objects, libc.a, the GNU toolchain's libgcc.a (ARM division helpers) and crtn.o.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${TEMPCOMP_MUSL_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TEMPCOMP_MUSL_TRIPLE})
set(TEMPCOMP_MUSL ON CACHE BOOL "Static musl build (set by the toolchain file)" FORCE)

set(musl_include /usr/include/${TEMPCOMP_MUSL_TRIPLE})
set(musl_lib /usr/lib/${TEMPCOMP_MUSL_TRIPLE})
set(musl_libcxx_include /usr/lib/llvm-14/include/c++/v1)
foreach(path ${musl_include}/stdio.h ${musl_lib}/libc.a ${musl_libcxx_include}/string_view)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} missing: apt-get install musl-dev:<arch> libc++-14-dev")
  endif()
endforeach()
execute_process(COMMAND clang -print-resource-dir OUTPUT_VARIABLE clang_resource
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TEMPCOMP_MUSL_GCC} -print-libgcc-file-name OUTPUT_VARIABLE musl_libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(musl_c_flags "${TEMPCOMP_MUSL_TARGET_FLAGS} -nostdinc -isystem ${musl_include} -isystem ${clang_resource}/include")
set(CMAKE_C_FLAGS_INIT "${musl_c_flags}")
set(CMAKE_CXX_FLAGS_INIT
    "${TEMPCOMP_MUSL_TARGET_FLAGS} -nostdinc++ -D_LIBCPP_HAS_MUSL_LIBC -isystem ${musl_libcxx_include} ${musl_c_flags}")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -Wno-unused-command-line-argument -fuse-ld=lld -static -nostdlib ${musl_lib}/crt1.o ${musl_lib}/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${musl_lib}/libc.a ${musl_libgcc} ${musl_lib}/crtn.o")
endforeach()
# Only musl's own folders, never the host's glibc libraries or GoogleTest.
set(CMAKE_FIND_ROOT_PATH ${musl_lib})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
