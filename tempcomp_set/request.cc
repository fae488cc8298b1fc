// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

#include "request.h"

#include <cstdio>
#include <cstring>

namespace {
// Splits a decoded query into name and value, scales the value and renders the escaped reply.
// scan_query() advances a view with consume() and take_field(); the fields it returns point into
// the caller's buffer, which must outlive them. format_reply() builds on html_escape(), and both
// return the full length needed, even when less was written.
bool consume(std::string_view& s, std::string_view literal) {
  if (s.substr(0, literal.size()) != literal) return false;
  s.remove_prefix(literal.size());
  return true;
}

// One or more bytes up to the next '&' or the end.
bool take_field(std::string_view& s, std::string_view& field) {
  std::size_t n = s.find('&');
  if (n == std::string_view::npos) n = s.size();
  if (n == 0) return false;
  field = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

bool is_c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Escape {
  char c;
  std::string_view entity;
};
constexpr Escape ESCAPES[] = {{'&', "&amp;"}, {'<', "&lt;"},   {'>', "&gt;"},  {'"', "&quot;"},
                              {'\'', "&#39;"}, {'\n', "&#10;"}, {'\r', "&#13;"}};
}  // namespace

ScanResult scan_query(std::string_view query) {
  ScanResult r;
  if (!consume(query, "name=") || !take_field(query, r.name)) return r;
  r.fields = 1;
  // "name=X&params=5" stops here with one field, because the '?' is required.
  if (!consume(query, "&?params=") || !take_field(query, r.params)) return r;
  r.fields = 2;
  return r;
}

int32_t params_to_value(std::string_view params) {
  std::size_t i = 0;
  while (i < params.size() && is_c_space(static_cast<unsigned char>(params[i]))) ++i;
  bool negative = false;
  if (i < params.size() && (params[i] == '+' || params[i] == '-')) negative = params[i++] == '-';
  // Magnitude up to 2^31, enough to decide saturation either way.
  uint32_t magnitude = 0;
  constexpr uint32_t LIMIT = 0x80000000u;
  for (; i < params.size() && params[i] >= '0' && params[i] <= '9'; ++i) {
    uint32_t digit = static_cast<uint32_t>(params[i] - '0');
    // Tests before multiplying, so nothing wraps: from 214748364, digit 8 gives exactly LIMIT,
    // while digit 9 exceeds the bound 214748363 and is pinned to LIMIT, where further digits keep
    // it.
    magnitude = magnitude > (LIMIT - digit) / 10 ? LIMIT : magnitude * 10 + digit;
  }
  if (negative) return magnitude >= LIMIT ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return magnitude >= LIMIT ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int32_t scale_value(int32_t value, int32_t divisor) {
  // Multiplies unsigned so overflow wraps: 21474837 gives -2147483596. The divisor must not be 0;
  // store_and_save() checks that.
  int32_t product = static_cast<int32_t>(static_cast<uint32_t>(value) * 100u);
  // INT32_MIN / -1 would overflow; unsigned negation wraps back to INT32_MIN.
  if (divisor == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(product));
  return product / divisor;
}

std::size_t html_escape(std::string_view in, char* out, std::size_t cap) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (n < cap) out[n] = c;
      ++n;
    }
  };
  for (char c : in) {
    std::string_view piece(&c, 1);
    for (const Escape& e : ESCAPES)
      if (e.c == c) piece = e.entity;
    put(piece);
  }
  return n;
}

std::size_t format_reply(char* out, std::size_t cap, std::string_view name, int status,
                         int32_t value) {
  std::size_t n = html_escape(name, out, cap);
  char tail[32];
  int t = std::snprintf(tail, sizeof tail, "\n%s\n%d\n%d\n", status == 0 ? "(ACK" : "(NAK",
                        static_cast<int>(value), 0);
  std::size_t tail_len = t > 0 ? static_cast<std::size_t>(t) : 0;
  if (n < cap) std::memcpy(out + n, tail, tail_len < cap - n ? tail_len : cap - n);
  std::size_t total = n + tail_len;
  // On truncation the zero replaces the last byte, so only a total below `cap` means a whole
  // reply.
  if (cap > 0) out[total < cap ? total : cap - 1] = 0;
  return total;
}
