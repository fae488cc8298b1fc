# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# The page's meaning for the operator, as the integrator sets it: writes settings.json,
# which the page reads beside itself. Used by deploy/CMakeLists.txt, and on its own as
#   cmake -DTEMPCOMP_PAGE_LABEL=... [-D...] -DOUT=FILE -P deploy/page-settings.cmake
# Empty settings keep the page's defaults. Numbers are whole raw values (as set); texts
# keep their case and any character but control ones (the label and device name up to 80
# characters, the unit up to 16).
# A JSON string for TEXT. ";" is written as \u003b: CMake reads it as a list separator
# wherever the text passes through a list, and a raw one would split the file apart.
function(tempcomp_json_string var text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(ASCII 1 first)
  string(ASCII 31 last)
  string(ASCII 127 del)
  if(text MATCHES "[${first}-${last}${del}]")
    message(FATAL_ERROR "page settings: control characters are not allowed: '${text}'")
  endif()
  string(REPLACE ";" "\\u003b" text "${text}")
  # The file is read as data and shown as text; "<" escaped anyway, so it is inert anywhere.
  string(REPLACE "<" "\\u003c" text "${text}")
  set(${var} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The length of TEXT in characters (UTF-8: continuation bytes do not count).
function(tempcomp_text_length var text)
  string(ASCII 128 first)
  string(ASCII 191 last)
  string(REGEX REPLACE "[${first}-${last}]" "" text "${text}")
  string(LENGTH "${text}" n)
  set(${var} ${n} PARENT_SCOPE)
endfunction()

# Writes settings.json to OUT. Every text is checked here, at configure time: the page
# would otherwise drop a setting it cannot use without a word.
function(tempcomp_page_settings out)
  set(body "")
  foreach(pair "device;TEMPCOMP_PAGE_DEVICE_NAME;80" "label;TEMPCOMP_PAGE_LABEL;80" "unit;TEMPCOMP_PAGE_UNIT;16")
    list(GET pair 0 key)
    list(GET pair 1 setting)
    list(GET pair 2 limit)
    set(text "${${setting}}")
    if(NOT text STREQUAL "")
      tempcomp_text_length(n "${text}")
      if(n GREATER limit)
        message(FATAL_ERROR "${setting}: ${n} characters; at most ${limit} fit the page")
      endif()
      if(text MATCHES "^[ \t\r\n]+$")
        message(FATAL_ERROR "${setting}: blank; leave it empty for the page's default, or name it")
      endif()
      tempcomp_json_string(v "${text}")
      string(APPEND body ",\n  \"${key}\": ${v}")
    endif()
  endforeach()
  foreach(pair "min;TEMPCOMP_PAGE_MIN" "max;TEMPCOMP_PAGE_MAX")
    list(GET pair 0 key)
    list(GET pair 1 setting)
    if(NOT "${${setting}}" STREQUAL "")
      if(NOT "${${setting}}" MATCHES "^-?(0|[1-9][0-9]*)$" OR "${${setting}}" GREATER 21474836
         OR "${${setting}}" LESS -21474836)
        message(FATAL_ERROR "${setting}: '${${setting}}' is not a whole raw value from -21474836 to 21474836 "
                            "(the most the device can store either side of zero)")
      endif()
      string(APPEND body ",\n  \"${key}\": ${${setting}}")
    endif()
  endforeach()
  if(NOT "${TEMPCOMP_PAGE_READING}" STREQUAL "")
    if(NOT "${TEMPCOMP_PAGE_READING}" MATCHES "^(value|divided)$")
      message(FATAL_ERROR "TEMPCOMP_PAGE_READING: '${TEMPCOMP_PAGE_READING}' is not value or divided")
    endif()
    string(APPEND body ",\n  \"reading\": \"${TEMPCOMP_PAGE_READING}\"")
  endif()
  if(NOT "${TEMPCOMP_PAGE_MIN}" STREQUAL "" AND NOT "${TEMPCOMP_PAGE_MAX}" STREQUAL ""
     AND TEMPCOMP_PAGE_MIN GREATER TEMPCOMP_PAGE_MAX)
    message(FATAL_ERROR "TEMPCOMP_PAGE_MIN ${TEMPCOMP_PAGE_MIN} is above TEMPCOMP_PAGE_MAX ${TEMPCOMP_PAGE_MAX}")
  endif()
  if(body STREQUAL "")
    file(WRITE "${out}" "{}\n")
  else()
    string(SUBSTRING "${body}" 1 -1 body)
    file(WRITE "${out}" "{${body}\n}\n")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND NOT CMAKE_PARENT_LIST_FILE)
  if(NOT OUT)
    message(FATAL_ERROR "usage: cmake [-DTEMPCOMP_PAGE_...=...] -DOUT=FILE -P page-settings.cmake")
  endif()
  tempcomp_page_settings("${OUT}")
endif()
