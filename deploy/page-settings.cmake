# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# The page's meaning for the operator, as the integrator sets it: writes settings.json,
# which the page reads beside itself. Used by deploy/CMakeLists.txt, and on its own as
#   cmake -DTEMPCOMP_PAGE_LABEL=... [-D...] -DOUT=FILE -P deploy/page-settings.cmake
# Empty settings keep the page's defaults. Numbers are whole raw values (as set).
function(tempcomp_json_string var text)
  if(text MATCHES "[\t\r\n]")
    message(FATAL_ERROR "page settings: tabs and line breaks are not allowed: '${text}'")
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  # The file is read as data and shown as text; "<" escaped anyway, so it is inert anywhere.
  string(REPLACE "<" "\\u003c" text "${text}")
  set(${var} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(tempcomp_page_settings out)
  set(fields "")
  foreach(pair "device;TEMPCOMP_PAGE_DEVICE_NAME" "label;TEMPCOMP_PAGE_LABEL" "unit;TEMPCOMP_PAGE_UNIT")
    list(GET pair 0 key)
    list(GET pair 1 setting)
    if(NOT "${${setting}}" STREQUAL "")
      tempcomp_json_string(v "${${setting}}")
      list(APPEND fields "  \"${key}\": ${v}")
    endif()
  endforeach()
  foreach(pair "min;TEMPCOMP_PAGE_MIN" "max;TEMPCOMP_PAGE_MAX")
    list(GET pair 0 key)
    list(GET pair 1 setting)
    if(NOT "${${setting}}" STREQUAL "")
      if(NOT "${${setting}}" MATCHES "^-?(0|[1-9][0-9]*)$" OR "${${setting}}" GREATER 21474836
         OR "${${setting}}" LESS -21474836)
        message(FATAL_ERROR "${setting}: '${${setting}}' is not a whole number from -21474836 to 21474836 "
                            "(the device keeps value x 100 in 32 bits)")
      endif()
      list(APPEND fields "  \"${key}\": ${${setting}}")
    endif()
  endforeach()
  if(NOT "${TEMPCOMP_PAGE_READING}" STREQUAL "")
    if(NOT TEMPCOMP_PAGE_READING MATCHES "^(value|divided)$")
      message(FATAL_ERROR "TEMPCOMP_PAGE_READING: '${TEMPCOMP_PAGE_READING}' is not value or divided")
    endif()
    list(APPEND fields "  \"reading\": \"${TEMPCOMP_PAGE_READING}\"")
  endif()
  if(NOT "${TEMPCOMP_PAGE_MIN}" STREQUAL "" AND NOT "${TEMPCOMP_PAGE_MAX}" STREQUAL ""
     AND TEMPCOMP_PAGE_MIN GREATER TEMPCOMP_PAGE_MAX)
    message(FATAL_ERROR "TEMPCOMP_PAGE_MIN ${TEMPCOMP_PAGE_MIN} is above TEMPCOMP_PAGE_MAX ${TEMPCOMP_PAGE_MAX}")
  endif()
  list(JOIN fields ",\n" body)
  if(body STREQUAL "")
    file(WRITE "${out}" "{}\n")
  else()
    file(WRITE "${out}" "{\n${body}\n}\n")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND NOT CMAKE_PARENT_LIST_FILE)
  if(NOT OUT)
    message(FATAL_ERROR "usage: cmake [-DTEMPCOMP_PAGE_...=...] -DOUT=FILE -P page-settings.cmake")
  endif()
  tempcomp_page_settings("${OUT}")
endif()
