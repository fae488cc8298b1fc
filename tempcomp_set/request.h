// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The setting request's logic, free of I/O: scan the decoded query, convert the value,
// scale it, and format the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The one setting this program acts on, compared whole and case-sensitively.
inline constexpr std::string_view SETTING_NAME = "EMDTempComp";

struct ScanResult {
  int fields = 0;               // 0, 1 (name alone) or 2
  std::string_view name;        // views into the scanned text; no length limit
  std::string_view params;
};

// Matches `query` from its start as "name=%[^&]&?params=%[^&]" would: literal text
// exact and case-sensitive, no white space skipped, each field one or more bytes up to
// the next '&' or the end. Whatever follows the params field is ignored.
ScanResult scan_query(std::string_view query);

// atoi's reading (leading C white space, optional sign, decimal digits, 0 when none),
// saturated to [INT32_MIN, INT32_MAX] the same on every platform.
int32_t params_to_value(std::string_view params);

// value * 100 / divisor in wrapping signed 32-bit arithmetic, truncated toward zero;
// INT32_MIN / -1 gives INT32_MIN. `divisor` must not be 0.
int32_t scale_value(int32_t value, int32_t divisor);

// HTML-escapes `in` into `out` (& < > " ' and line feed, carriage return), so that the
// echoed name cannot add markup or lines to the reply. Returns the escaped length; at
// most `cap` bytes are written, without a terminator.
std::size_t html_escape(std::string_view in, char* out, std::size_t cap);

// The setting reply "%s\n%s\n%d\n%d\n": the escaped name, "(ACK" for a zero status or
// "(NAK", the value, and 0. snprintf's contract: returns the full length, writes at most
// `cap` bytes including a terminating zero.
std::size_t format_reply(char* out, std::size_t cap, std::string_view name, int status,
                         int32_t value);
