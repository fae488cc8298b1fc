// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The request functions of the build under test, through library_probe, against the same
// functions of this native build (glibc): the same line for every query. For the musl
// builds, which cannot run GoogleTest, these are the library's own checks; for the ARM
// builds they also cover plain char being unsigned there.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "library_probe.h"
#include "program.h"

namespace {

std::string to_hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += digits[c >> 4], h += digits[c & 15];
  return h;
}

std::vector<std::string> queries() {
  std::vector<std::string> q = {
      "", "name=EMDTempComp&?params=25", "name=EMDTempComp&?params=-25", "name=EMDTempComp",
      "name=EMDTempComp&?params=", "name=EMDTempComp&params=25", "Name=EMDTempComp&?params=25",
      "name=EMDTempComp&?params=25&x=1", "name=a b&?params= 7 ", "name==&?params==",
      // conversion: white space, signs, overflow either way, no digits
      "name=x&?params=\t\n\v\f\r +12", "name=x&?params=+-1", "name=x&?params=0x10",
      "name=x&?params=2147483647", "name=x&?params=2147483648", "name=x&?params=-2147483648",
      "name=x&?params=-2147483649", "name=x&?params=99999999999999999999999",
      "name=x&?params=-99999999999999999999999", "name=x&?params=12abc", "name=x&?params=abc",
      // decoding: percent forms, a backslash, a decoded zero, a percent at the end
      "name=%45MDTempComp&%3Fparams=%32%35", "name=%3c%3E%26%22%27&?params=1", "name=%0a%0D&?params=1",
      "name=x%00y&?params=1", "name=x&?params=1%", "name=x&?params=1%4", "name=%zz%G1&?params=1",
      "name=a\\b\\&?params=\\5", "name=%80%ff%FF&?params=1", "name=+&?params=+3",
      // escaping: every special byte, and a name longer than the small buffers
      "name=<&>\"'&?params=1", "name=&amp;&lt;&?params=1", std::string("name=") + std::string(300, '<') + "&?params=7",
  };
  // Pseudo-random queries of the request's pieces and arbitrary non-zero bytes.
  std::mt19937 rng(20240611);
  const char* pieces[] = {"name=", "EMDTempComp", "&?params=", "&", "?", "%", "%2", "%3F", "%26",
                          "-", "+", " ", "\t", "2147483648", "7", "0", "\\", "<", "\"", "%00"};
  for (int i = 0; i < 400; ++i) {
    std::string s;
    int parts = static_cast<int>(rng() % 8);
    for (int k = 0; k < parts; ++k) {
      if (rng() % 4 == 0) s += static_cast<char>(1 + rng() % 255);
      else s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    }
    q.push_back(s);
  }
  return q;
}

TEST(LibraryProbe, SameResultsAsTheNativeLibrary) {
  std::vector<std::string> qs = queries();
  tt::RunSpec spec;
  spec.program = "library_probe";
  static char line[16384];
  std::vector<std::string> expected;
  probe::digit_line(line, sizeof line);
  expected.push_back(line);
  for (const std::string& q : qs) {
    spec.stdin_data += to_hex(q) + "\n";
    probe::query_line(q.c_str(), line, sizeof line);
    expected.push_back(line);
  }
  tt::Run r = tt::run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream got(r.out);
  std::string l;
  std::size_t i = 0;
  for (; std::getline(got, l); ++i) {
    ASSERT_LT(i, expected.size()) << "more lines than queries";
    EXPECT_EQ(l, expected[i]) << (i == 0 ? "hex digit values" : "query " + tt::printable(qs[i - 1]));
  }
  EXPECT_EQ(i, expected.size());
}

}  // namespace
