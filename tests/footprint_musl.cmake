# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Footprint of a static musl build: both programs must be static musl programs, and the
# check must refuse every other kind of program. The probes come from the same C file,
# linked four ways; each row: NAME|how it is linked|what the check must say.
add_custom_target(footprint ALL)
add_dependencies(footprint tempcomp_get tempcomp_set)
set(footprint_check sh ${CMAKE_CURRENT_SOURCE_DIR}/footprint_test.sh --static-musl ${CMAKE_READELF})
foreach(program tempcomp_get tempcomp_set)
  add_test(NAME footprint.${program} COMMAND ${footprint_check} $<TARGET_FILE:${program}>)
  set_tests_properties(footprint.${program} PROPERTIES LABELS footprint PASS_REGULAR_EXPRESSION ": static musl")
endforeach()

set(probe_src ${CMAKE_CURRENT_SOURCE_DIR}/footprint_probe_plain.c)
set(musl_lib /usr/lib/${TEMPCOMP_MUSL_TRIPLE})
separate_arguments(musl_target_flags UNIX_COMMAND
  "--target=${TEMPCOMP_MUSL_TRIPLE} ${CMAKE_C_FLAGS}")
execute_process(COMMAND ${TEMPCOMP_MUSL_GCC} -print-libgcc-file-name OUTPUT_VARIABLE musl_libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(footprint_musl_rows
  "accepts_static_musl|musl_static|: static musl"
  "rejects_dynamic_musl|musl_dynamic|FAIL: .* is dynamic"
  "rejects_static_glibc|glibc_static|FAIL: .* built on glibc"
  "rejects_dynamic_glibc|glibc_dynamic|FAIL: .* is dynamic")
foreach(row IN LISTS footprint_musl_rows)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 how)
  list(GET row 2 expected)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/footprint_probe_${name}.elf)
  if(how STREQUAL "musl_static")
    set(link ${CMAKE_C_COMPILER} ${musl_target_flags} -fuse-ld=lld -static -nostdlib
        ${musl_lib}/crt1.o ${musl_lib}/crti.o ${probe_src} ${musl_lib}/libc.a ${musl_libgcc} ${musl_lib}/crtn.o)
  elseif(how STREQUAL "musl_dynamic")
    # Against the musl package's shared C library and its loader.
    set(link ${CMAKE_C_COMPILER} ${musl_target_flags} -fuse-ld=lld -nostdlib
        -Wl,--dynamic-linker=/lib/${TEMPCOMP_MUSL_LOADER}
        ${musl_lib}/crt1.o ${musl_lib}/crti.o ${probe_src} /lib/${TEMPCOMP_MUSL_TRIPLE}/libc.so
        ${musl_libgcc} ${musl_lib}/crtn.o)
  elseif(how STREQUAL "glibc_static")
    set(link ${TEMPCOMP_MUSL_GCC} -static ${probe_src})
  else()
    set(link ${TEMPCOMP_MUSL_GCC} ${probe_src})
  endif()
  add_custom_command(OUTPUT ${probe} COMMAND ${link} -o ${probe} DEPENDS ${probe_src} VERBATIM)
  add_custom_target(footprint_probe_${name} DEPENDS ${probe})
  add_dependencies(footprint footprint_probe_${name})
  add_test(NAME footprint.${name} COMMAND ${footprint_check} ${probe})
  set_tests_properties(footprint.${name} PROPERTIES LABELS footprint PASS_REGULAR_EXPRESSION "${expected}")
endforeach()
