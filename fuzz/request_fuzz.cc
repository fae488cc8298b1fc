// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The setting program's whole request path, as main runs it, on arbitrary input: decode a
// copy of the query, scan it, convert the value, scale it, format the reply (in one piece,
// or in pieces as main writes a long one). Every step
// is checked against a plain reference (sscanf, strtoll, 64-bit arithmetic) and the reply
// against the shape the web page relies on: four lines, "(ACK" or "(NAK", the value, 0,
// and a first line that can carry no markup.
//
// Input: byte 0 = the agent's answer (bit 0 set: "NAK"), bytes 1..4 = temp_comp_divisor
// (little-endian; 0 is the divisor the program refuses), the rest = QUERY_STRING (up to
// its first zero byte, as the environment would hold it).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "request.h"
#include "status.h"
#include "url_decode.h"

namespace {
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "request_fuzz: %s: [", what);
  for (unsigned char c : detail) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "]\n");
  std::abort();
}
#define CHECK(cond, detail) \
  do {                      \
    if (!(cond)) fail(#cond, detail); \
  } while (0)

// The decoder's own algorithm, written the long way: a scratch area, then the copy back.
std::string reference_decode(const std::string& in) {
  auto digit = [](unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string scratch;
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\\') {
      ++i;
    } else if (c == '%') {
      int d1 = i + 1 < n ? digit(static_cast<unsigned char>(in[i + 1])) : -1;
      int d2 = i + 2 < n ? digit(static_cast<unsigned char>(in[i + 2])) : -1;
      scratch.push_back(static_cast<char>((16 * d1 + d2) & 0xFF));
      i += 3;
    } else {
      scratch.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return scratch.substr(0, scratch.find('\0'));  // the copy back stops at a zero byte
}

int32_t reference_value(std::string_view params) {
  std::string copy(params);  // the field holds no zero byte: it came from a C string
  long long v = std::strtoll(copy.c_str(), nullptr, 10);  // atoi's reading, 64 bits wide
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

int32_t reference_scale(int32_t value, int32_t divisor) {
  int64_t product = static_cast<int64_t>(value) * 100;
  int32_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(product)));
  int64_t q = static_cast<int64_t>(wrapped) / divisor;  // truncates toward zero, no overflow
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(q)));
}

// Undoes html_escape, and fails on anything it would not have produced.
std::string unescape_line(std::string_view line) {
  static constexpr struct {
    std::string_view entity;
    char c;
  } ENTITIES[] = {{"&amp;", '&'}, {"&lt;", '<'},  {"&gt;", '>'},  {"&quot;", '"'},
                  {"&#39;", '\''}, {"&#10;", '\n'}, {"&#13;", '\r'}};
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    CHECK(c != '<' && c != '>' && c != '"' && c != '\'' && c != '\n' && c != '\r', line);
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& e : ENTITIES) {
      if (line.substr(i, e.entity.size()) == e.entity) {
        out.push_back(e.c);
        i += e.entity.size();
        known = true;
        break;
      }
    }
    CHECK(known, line.substr(i));
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool agent_naks = data[0] & 1;
  int32_t divisor;
  std::memcpy(&divisor, data + 1, 4);
  const char* raw = reinterpret_cast<const char*>(data + 5);
  std::string query(raw, strnlen(raw, size - 5));

  // Decode a copy in storage of exactly its size, so any write or read past it is caught.
  char* buf = static_cast<char*>(std::malloc(query.size() + 1));
  std::memcpy(buf, query.c_str(), query.size() + 1);
  url_decode(buf);
  std::string_view decoded(buf);
  CHECK(decoded.size() <= query.size(), query);
  CHECK(decoded == reference_decode(query), query);

  // The scan against the format itself, in fields sized to the text.
  ScanResult scan = scan_query(decoded);
  std::string name_ref(decoded.size() + 1, '\0'), params_ref(decoded.size() + 1, '\0');
  int fields_ref = std::sscanf(buf, "name=%[^&]&?params=%[^&]", name_ref.data(), params_ref.data());
  if (fields_ref < 0) fields_ref = 0;
  CHECK(scan.fields == fields_ref, decoded);
  if (scan.fields >= 1) CHECK(scan.name == std::string_view(name_ref.c_str()), decoded);
  if (scan.fields == 2) CHECK(scan.params == std::string_view(params_ref.c_str()), decoded);

  // main's decisions, with the save's answer and the divisor from the input.
  int status = STATUS_OK;
  int32_t value = 0;
  if (scan.fields == 2) {
    status = STATUS_UNHANDLED_NAME;
    value = params_to_value(scan.params);
    CHECK(value == reference_value(scan.params), scan.params);
    if (scan.name == SETTING_NAME) {
      if (divisor == 0) {
        status = STATUS_SAVE_FAILED;
      } else {
        int32_t scaled = scale_value(value, divisor);
        CHECK(scaled == reference_scale(value, divisor), scan.params);
        status = agent_naks ? STATUS_SAVE_FAILED : STATUS_OK;
      }
    }
  }

  // The reply, first into main's 128 bytes, then into storage of exactly its length.
  char* small = static_cast<char*>(std::malloc(128));
  std::size_t n = format_reply(small, 128, scan.name, status, value);
  CHECK(std::strlen(small) == (n < 128 ? n : 127), scan.name);
  char* full = static_cast<char*>(std::malloc(n + 1));
  CHECK(format_reply(full, n + 1, scan.name, status, value) == n, scan.name);
  std::string_view reply(full, n);
  CHECK(full[n] == '\0', reply);
  CHECK(reply.substr(0, n < 127 ? n : 127) == std::string_view(small), reply);
  // What main writes for a reply that does not fit: the name escaped in pieces through
  // the same 128 bytes (6 bytes per entity at most), then lines 2 to 4. It must add up
  // to the whole reply.
  if (n >= 128) {
    std::string written;
    std::string_view rest = scan.name;
    while (!rest.empty()) {
      std::string_view piece = rest.substr(0, 128 / 6);
      rest.remove_prefix(piece.size());
      std::size_t k = html_escape(piece, small, 128);
      CHECK(k <= 128, piece);
      written.append(small, k);
    }
    std::size_t k = format_reply(small, 128, {}, status, value);
    CHECK(k < 128, reply);
    written.append(small, k);
    CHECK(written == reply, reply);
  }

  // Exactly four lines, each ended by a line feed.
  std::size_t breaks[4], found = 0;
  for (std::size_t i = 0; i < reply.size(); ++i)
    if (reply[i] == '\n') {
      CHECK(found < 4, reply);
      breaks[found++] = i;
    }
  CHECK(found == 4 && breaks[3] == reply.size() - 1, reply);
  std::string_view line1 = reply.substr(0, breaks[0]);
  std::string_view line2 = reply.substr(breaks[0] + 1, breaks[1] - breaks[0] - 1);
  std::string_view line3 = reply.substr(breaks[1] + 1, breaks[2] - breaks[1] - 1);
  std::string_view line4 = reply.substr(breaks[2] + 1, breaks[3] - breaks[2] - 1);
  CHECK(line2 == (status == STATUS_OK ? "(ACK" : "(NAK"), reply);
  CHECK(line3 == std::to_string(value), reply);
  CHECK(line4 == "0", reply);
  // Line 1 is the name, whole, with no raw markup character and every & an entity.
  CHECK(unescape_line(line1) == scan.name, reply);
  if (scan.fields == 0) CHECK(line1.empty(), reply);

  std::free(full);
  std::free(small);
  std::free(buf);
  return 0;
}
