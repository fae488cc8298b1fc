// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The setting request's pure logic: scan, value conversion, scaling, reply.
#include "request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "program.h"

namespace {
// Both sides go through tt::printable, so a mismatch is reported in its output form rather than as
// the raw bytes these tests pass in.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(tt::printable(actual), tt::printable(expected))

// Formats a reply in a buffer with room to spare and returns it as a string. The two checks only
// record a failure and n is still used as the copy length, so callers need names whose escaped
// reply stays under 4096 bytes.
std::string reply(std::string_view name, int status, int32_t value) {
  char buf[4096];
  std::size_t n = format_reply(buf, sizeof buf, name, status, value);
  EXPECT_LT(n, sizeof buf);
  // The first NUL must sit exactly at n: the reply is terminated, holds no NUL inside, and the
  // returned length leaves the terminator out.
  EXPECT_EQ(std::strlen(buf), n);
  return std::string(buf, n);
}
}  // namespace

// The name runs to the first '&' and the params value to the next one. A later match is not
// searched for: in "name=x&?params=&?params=1" the first value is empty, so the scan stops with
// one field although a filled one follows.
TEST(ScanQuery, FieldsAndOutcomes) {
  // Both lengths are there to show that neither field is cut at some fixed size.
  const std::string long_name(300, 'N');
  const std::string long_params(200, '9');
  struct Case {
    std::string query;
    // 0 when no name was read, 1 for a name alone, 2 when a non-empty params value follows it. A
    // field that was not reached is expected to be empty.
    int fields;
    std::string name, params;
  } cases[] = {
      // No field: item 1 or 2 fails.
      {"", 0, "", ""},
      {"nam", 0, "", ""},
      {"name=", 0, "", ""},
      {"name=&?params=25", 0, "", ""},
      {"Name=EMDTempComp&?params=25", 0, "", ""},   // literals are case-sensitive
      {" name=EMDTempComp&?params=25", 0, "", ""},  // no white space is skipped
      {"name =EMDTempComp&?params=25", 0, "", ""},
      {"xname=EMDTempComp&?params=25", 0, "", ""},  // matched from the first character
      {"params=25", 0, "", ""},
      // The name alone: items 3 to 5 fail.
      {"name=EMDTempComp", 1, "EMDTempComp", ""},
      {"name=EMDTempComp&", 1, "EMDTempComp", ""},
      {"name=EMDTempComp&?", 1, "EMDTempComp", ""},
      {"name=EMDTempComp&params=25", 1, "EMDTempComp", ""},   // no question mark
      {"name=EMDTempComp?&params=25", 1, "EMDTempComp?", ""},  // '?' is part of the name
      {"name=EMDTempComp&?params=", 1, "EMDTempComp", ""},    // empty value
      {"name=EMDTempComp&?params=&x=1", 1, "EMDTempComp", ""},
      {"name=EMDTempComp&?Params=25", 1, "EMDTempComp", ""},
      {"name=EMDTempComp&?param=25", 1, "EMDTempComp", ""},
      {"name=EMDTempComp& ?params=25", 1, "EMDTempComp", ""},
      {"name=EMDTempComp&&?params=25", 1, "EMDTempComp", ""},
      {"name=EMDTempComp&?params", 1, "EMDTempComp", ""},
      // Both fields.
      {"name=EMDTempComp&?params=25", 2, "EMDTempComp", "25"},
      {"name=EMDTempComp&?params=25&x=1", 2, "EMDTempComp", "25"},  // the rest is ignored
      {"name=EMDTempComp&?params=25&?params=99", 2, "EMDTempComp", "25"},
      {"name=a b&?params= 7 ", 2, "a b", " 7 "},
      {"name==&?params==", 2, "=", "="},
      {"name=?&?params=?", 2, "?", "?"},
      {"name=x&?params=&?params=1", 1, "x", ""},
      {"name=\xff\x80&?params=\t", 2, "\xff\x80", "\t"},
      {"name=<script>&?params=1", 2, "<script>", "1"},
      {"name=" + long_name + "&?params=" + long_params, 2, long_name, long_params},
      {"name=" + long_name, 1, long_name, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tt::printable(c.query));
    ScanResult r = scan_query(c.query);
    EXPECT_EQ(r.fields, c.fields);
    EXPECT_BYTES(std::string(r.name), c.name);
    EXPECT_BYTES(std::string(r.params), c.params);
  }
}

// Optional white space, at most one sign, then digits up to the first other character; no digits
// give 0. Out-of-range input sticks at the nearest limit: 4294967321 is 2^32 + 25, so a wrapping
// conversion would give 25 instead of INT32_MAX. Literals such as "\x1c" "5" are split because a
// hex escape would otherwise swallow the following digit.
TEST(ParamsToValue, ReadsLikeAtoiAndSaturates) {
  struct Case {
    std::string params;
    int32_t value;
  } cases[] = {
      {"25", 25},
      {"0", 0},
      {"-7", -7},
      {"+007", 7},
      {"-007", -7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"- 5", 0},        // no white space after the sign
      {"5 6", 5},
      {"1e3", 1},
      {"0x1F", 0},
      {"3.9", 3},
      {" \t\n\v\f\r-5", -5},  // exactly the C white space set
      {"\x1c" "5", 0},         // other control bytes are not white space
      {"\xa0" "5", 0},
      {"2147483647", INT32_MAX},
      {"-2147483647", -INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"4294967296", INT32_MAX},   // not taken modulo 2^32
      {"4294967321", INT32_MAX},
      {"-4294967297", INT32_MIN},
      {"99999999999999999999x", INT32_MAX},
      {"000000000000000000000000000000042", 42},
      {std::string(200, '9'), INT32_MAX},
      {"-" + std::string(200, '9'), INT32_MIN},
      {std::string(150, ' ') + "42", 42},   // converted whole, however long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tt::printable(c.params));
    EXPECT_EQ(params_to_value(c.params), c.value);
  }
}

// The order matters: value * 100 is first wrapped to 32 bits, and only then divided. INT32_MAX *
// 100 is 50 * 2^32 - 100, which wraps to -100, and dividing by 10 gives -10. Rounding is toward
// zero, so -700 / 3 is -233, not -234. No row uses a divisor of 0.
TEST(ScaleValue, WrapsAndTruncatesTowardZero) {
  struct Case {
    int32_t value, divisor, scaled;
  } cases[] = {
      {25, 10, 250},
      {0, 10, 0},
      {0, -1, 0},
      {-7, 3, -233},
      {-700, 3, -23333},
      {700, -3, -23333},
      {7, 3, 233},
      {-7, -3, 233},
      {1, 1000, 0},       // 100 / 1000 truncates to 0
      {-1, 1000, 0},
      {21474836, 1, 2147483600},       // the largest product that does not wrap
      {21474837, 1, -2147483596},      // 2147483700 - 2^32
      {-21474837, 1, 2147483596},
      {INT32_MAX, 10, -10},            // product wraps to -100
      {INT32_MIN, 7, 0},               // product wraps to 0
      {536870912, 1, INT32_MIN},       // 2^29 * 100 wraps to INT32_MIN
      {536870912, -1, INT32_MIN},      // INT32_MIN / -1 without a fault
      {-536870912, -1, INT32_MIN},
      {536870912, 2, -1073741824},
      {1, -1, -100},
      {1, INT32_MIN, 0},
      {INT32_MAX, INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " / " + std::to_string(c.divisor));
    EXPECT_EQ(scale_value(c.value, c.divisor), c.scaled);
  }
}

// Text that is already escaped gets no special treatment: "&amp;" becomes "&amp;amp;", so a string
// must pass through here only once.
TEST(HtmlEscape, EscapesMarkupAndLineBreaksOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"EMDTempComp", "EMDTempComp"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"\n\r", "&#10;&#13;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"Foo\n(ACK\n25", "Foo&#10;(ACK&#10;25"},
      {"a=b?c;d/\\e\t\x7f\xff", "a=b?c;d/\\e\t\x7f\xff"},  // everything else unchanged
      {"&amp;", "&amp;amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tt::printable(c.in));
    char buf[256];
    // The output is taken by its returned length, since html_escape adds no terminator.
    std::size_t n = html_escape(c.in, buf, sizeof buf);
    EXPECT_BYTES(std::string(buf, n), c.out);
  }
  // With too little room it still counts the whole length and writes only `cap` bytes.
  char small[8];
  std::memset(small, '#', sizeof small);
  // Three "&lt;" make 12 bytes. With a cap of 6 the second one is cut after "&l", and the two '#'
  // left over show that neither text nor a NUL goes past the cap.
  EXPECT_EQ(html_escape("<<<", small, 6), 12u);
  EXPECT_BYTES(std::string(small, sizeof small), "&lt;&l##");
  // With a cap of 0 the buffer may be null, which allows a call that only measures.
  EXPECT_EQ(html_escape("<<<", nullptr, 0), 12u);
}

// The lines are the escaped name, the status word, the value and a constant 0. The status number
// itself is not printed, so 6, 13 and -1 look alike, and the unclosed parenthesis belongs to the
// expected bytes.
TEST(FormatReply, FourLines) {
  EXPECT_BYTES(reply("EMDTempComp", 0, 25), "EMDTempComp\n(ACK\n25\n0\n");
  EXPECT_BYTES(reply("EMDTempComp", 6, 25), "EMDTempComp\n(NAK\n25\n0\n");
  EXPECT_BYTES(reply("emdtempcomp", 13, 25), "emdtempcomp\n(NAK\n25\n0\n");
  EXPECT_BYTES(reply("Foo", -1, -7), "Foo\n(NAK\n-7\n0\n");  // any non-zero status is NAK
  EXPECT_BYTES(reply("", 0, 0), "\n(ACK\n0\n0\n");         // the scan found no field
  EXPECT_BYTES(reply("x", 0, INT32_MAX), "x\n(ACK\n2147483647\n0\n");
  EXPECT_BYTES(reply("x", 0, INT32_MIN), "x\n(ACK\n-2147483648\n0\n");
  EXPECT_BYTES(reply("<b>'x'</b>", 13, 1), "&lt;b&gt;&#39;x&#39;&lt;/b&gt;\n(NAK\n1\n0\n");
  // A forged status line stays inside line 1.
  std::string forged = reply("Foo\n(ACK\n25\r", 13, 1);
  EXPECT_BYTES(forged, "Foo&#10;(ACK&#10;25&#13;\n(NAK\n1\n0\n");
  // One raw newline ends each of the four lines, so a fifth would mean that the name had added a
  // line.
  EXPECT_EQ(std::count(forged.begin(), forged.end(), '\n'), 4);
}

// The sum is 31 + 1 for the name, 5 for "(NAK" and its newline, 12 for the 11-character INT32_MIN
// and its newline, and 2 for the last line: 51, without the NUL.
TEST(FormatReply, LongestPlainReplyIs51Bytes) {
  std::string name(31, 'n');
  std::string r = reply(name, 13, INT32_MIN);
  EXPECT_EQ(r.size(), 51u);
  EXPECT_BYTES(r, name + "\n(NAK\n-2147483648\n0\n");
  // A name longer than 31 characters is echoed whole, escapes included.
  std::string long_name(300, 'L');
  // A quote in the middle shows that text on both sides of an escape survives; substr(151) below
  // skips the quote that "&quot;" replaces.
  long_name[150] = '"';
  std::string expected = long_name.substr(0, 150) + "&quot;" + long_name.substr(151);
  EXPECT_BYTES(reply(long_name, 0, 1), expected + "\n(ACK\n1\n0\n");
}

TEST(FormatReply, KeepsSnprintfContractWhenCapIsSmall) {
  // 19 bytes long, so a cap of 19 still loses the final newline to the terminator and 20 is the
  // first that holds everything. Smaller caps cut inside "&amp;", right after the name, and inside
  // the status word.
  const std::string escaped = "a&amp;b\n(NAK\n-12\n0\n";
  for (std::size_t cap : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 12u, 19u, 20u, 21u, 22u, 64u}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    char buf[80];
    std::memset(buf, '#', sizeof buf);
    std::size_t n = format_reply(buf, cap, "a&b", 6, -12);
    EXPECT_EQ(n, escaped.size());  // always the full length
    // With a cap of 0 not even the terminator may be written; the loop below then checks the whole
    // buffer. The guard also keeps the unsigned cap - 1 from wrapping.
    if (cap > 0) {
      std::size_t kept = std::min(cap - 1, escaped.size());
      EXPECT_BYTES(std::string(buf, kept), escaped.substr(0, kept));
      EXPECT_EQ(buf[kept], '\0');
    }
    // buf is larger than the largest cap, so there are marked bytes to check in every round.
    for (std::size_t i = cap; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "wrote past cap at " << i;
  }
}
