// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Percent-decoding of the query string, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "program.h"
#include "url_decode.h"

namespace {
// Decodes `input` in a buffer of exactly its length plus the terminator; returns the
// whole buffer, so that what lies after the new terminator is checked too.
std::string decode_buffer(const std::string& input) {
  std::vector<char> buf(input.begin(), input.end());
  buf.push_back('\0');
  url_decode(buf.data());
  return std::string(buf.begin(), buf.end());
}
}  // namespace

TEST(UrlDecode, TableOfInputsAndBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      // Plain text stays as it is: plus signs, high bytes, other punctuation.
      {"name=EMDTempComp&?params=25", "name=EMDTempComp&?params=25"},
      {"a+b+-1", "a+b+-1"},
      {"\x80\xC3\xA9\xFF~", "\x80\xC3\xA9\xFF~"},
      // Backslashes outside escapes are dropped and protect nothing.
      {"\\", ""},
      {"\\\\\\\\", ""},
      {"a\\b\\", "ab"},
      {"\\%41", "A"},
      {"\\\\n", "n"},
      // The escapes and the bytes they give.
      {"%41", "A"},
      {"%2B", "+"},
      {"%20", " "},
      {"%FF", "\xFF"},
      {"%ff", "\xFF"},
      {"%fF", "\xFF"},
      {"%e9", "\xE9"},
      {"%4g", "?"},         // 4, -1
      {"%0G", "\xFF"},      // 0, -1: the same byte as %FF
      {"%g4", "\xF4"},      // -1, 4
      {"%zz", "\xEF"},      // -1, -1
      {"%\\4", "\xF4"},     // a backslash as a digit is not dropped
      {"%4\\", "?"},
      {"%%41", "\xF4" "1"}, // a percent sign as a digit: -1, 4, then "1"
      {"%2%41", "\x1F" "41"},
      {"%\xC3\xA9", "\xEF"},
      {"%26", "&"},
      {"%41%42", "AB"},
      {"name%3DEMDTempComp%26%3Fparams%3D25", "name=EMDTempComp&?params=25"},
      // Escapes that run into the end of the string.
      {"x%2", "x\x1F"},     // second digit is the terminator: 2, -1
      {"x%a", "x\x9F"},     // 10, -1
      {"%2", "\x1F"},
      {"x%", "x\xEF"},      // a lone last percent: both digits invalid, nothing read beyond
      {"%", "\xEF"},
      // A decoded zero byte ends the string.
      {"%00", ""},
      {"x%00y", "x"},
      {"%41%00%42", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tt::printable(c.in));
    std::string buf = decode_buffer(c.in);
    EXPECT_EQ(tt::printable(std::string(buf.c_str())), tt::printable(c.out));
  }
}

// Past the new terminator the buffer keeps the bytes of the input, as a decode into a
// scratch area copied back up to its first zero would leave it.
TEST(UrlDecode, BytesAfterTheNewEndAreLeftAsTheyWere) {
  EXPECT_EQ(tt::printable(decode_buffer("x%00y")), tt::printable(std::string("x\0" "00y\0", 6)));
  EXPECT_EQ(tt::printable(decode_buffer("%41%42z")), tt::printable(std::string("ABz\0" "42z\0", 8)));
  EXPECT_EQ(tt::printable(decode_buffer("\\\\ab")), tt::printable(std::string("ab\0" "b\0", 5)));
  EXPECT_EQ(tt::printable(decode_buffer("ab%")), tt::printable(std::string("ab\xEF\0", 4)));
}

// What follows the terminator is left to chance in an exact-size buffer; here it is a
// hex digit on purpose, so a decoder that reads past the end gives another byte.
TEST(UrlDecode, EscapeAtTheEndNeverReadsPastTheTerminator) {
  struct Case {
    std::string in, out;
  } cases[] = {{"x%", "x\xEF"}, {"%", "\xEF"}, {"x%2", "x\x1F"}, {"x%a", "x\x9F"}};
  for (const Case& c : cases) {
    for (char after : {'A', 'f', '0', '%'}) {
      SCOPED_TRACE(tt::printable(c.in) + " then " + after);
      std::vector<char> buf(c.in.begin(), c.in.end());
      buf.push_back('\0');
      buf.push_back(after);
      buf.push_back(after);
      url_decode(buf.data());
      EXPECT_EQ(tt::printable(std::string(buf.data())), tt::printable(c.out));
      EXPECT_EQ(buf[c.in.size() + 1], after);
      EXPECT_EQ(buf[c.in.size() + 2], after);
    }
  }
}

TEST(HexDigitValue, EveryByte) {
  const std::string lower = "0123456789abcdef";
  const std::string upper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    int expected = -1;
    std::size_t at = lower.find(static_cast<char>(b));
    if (b != 0 && at != std::string::npos) expected = static_cast<int>(at);
    at = upper.find(static_cast<char>(b));
    if (b != 0 && at != std::string::npos) expected = static_cast<int>(at);
    EXPECT_EQ(hex_digit_value(b), expected) << "byte " << b;
  }
}

TEST(HexDigitValue, OnlyTheLowEightBitsCount) {
  EXPECT_EQ(hex_digit_value(0x100 + 'a'), 10);
  EXPECT_EQ(hex_digit_value(static_cast<int>(0xFFFFFF00u + '7')), 7);
  EXPECT_EQ(hex_digit_value(static_cast<int>(0x80000000u + 'F')), 15);
  EXPECT_EQ(hex_digit_value(static_cast<signed char>('\xC3')), -1);  // a negative char
  EXPECT_EQ(hex_digit_value(0x100), -1);
  EXPECT_EQ(hex_digit_value(-1), -1);
}
