// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// tempcomp_get run as a real process, each case in a fresh IPC namespace.
#include <gtest/gtest.h>

#include <climits>

#include "device.h"
#include "program.h"

namespace {
// The blank line ends the CGI header. Successful runs must print these bytes before the three
// numbers, and failing runs must print none of them.
const std::string HEADER = "Content-Type:text/html;charset=UTF-8\n\n";

// Takes the spec by value, so setting the program name leaves the caller's copy alone. Called with
// no argument, it runs the program with no arguments, an empty environment and empty input.
tt::Run get(tt::RunSpec spec = {}) {
  spec.program = "tempcomp_get";
  return tt::run(spec);
}

#define EXPECT_BYTES(actual, expected) \
  EXPECT_EQ(tt::printable(actual), tt::printable(expected))
}  // namespace

TEST(TempcompGet, ReportsDivisorScaledAndValue) {
  struct Case {
    int32_t divisor, scaled, value;
    std::string body;
  };
  std::vector<Case> cases = {
      {10, 250, 25, "10\n250\n25\n"},
      {3, -233, -7, "3\n-233\n-7\n"},
      {0, 0, 0, "0\n0\n0\n"},  // a zero divisor is reported, not divided by
      {INT_MIN, INT_MIN, INT_MIN, "-2147483648\n-2147483648\n-2147483648\n"},
      {INT_MAX, -1, 1, "2147483647\n-1\n1\n"},
  };
  // Every printed length from 1 to 11 in each line, up to the 36-byte body.
  for (std::string p = "1"; p.size() <= 10; p += p.size() % 2 ? '0' : '2') {
    int32_t v = std::stoi(p);
    std::string m = "-" + p;
    cases.push_back({v, -v, v, p + "\n" + m + "\n" + p + "\n"});
    cases.push_back({-v, v, -v, m + "\n" + p + "\n" + m + "\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    tt::make_segments();
    tt::set_divisor(c.divisor);
    tt::set_temp_comp_scaled(c.scaled);
    tt::set_temp_comp(c.value);
    tt::Run r = get();
    EXPECT_BYTES(r.out, HEADER + c.body);
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
}

// No segments are made first, so the run itself has to create them. The kernel fills new ones with
// zeros, which is why the three numbers read 0 and the flags end up as exactly 0x40.
TEST(TempcompGet, CreatesMissingSegmentsZeroFilledAndTheyStay) {
  tt::Run r = get();
  EXPECT_BYTES(r.out, HEADER + "0\n0\n0\n");
  EXPECT_EQ(r.exit_code, 0);
  for (const tt::SegmentSpec& s : tt::device_segments()) {
    EXPECT_EQ(tt::segment_size(s.key), s.size) << "key " << s.key;
    // The agent daemon runs as another user than the web server: it must write them too.
    EXPECT_EQ(tt::segment_mode(s.key), 0666) << "key " << s.key;
  }
  EXPECT_EQ(tt::cgi_flags(), 0x40u);
  EXPECT_FALSE(tt::segment_exists(144));
}

TEST(TempcompGet, SetsTheTouchBitAndKeepsTheOtherBits) {
  // Covers the bit clear, already set, and as the one bit missing (0xFFFFFFBF). 0x80000001 must
  // become 0x80000041. Starting from 0x40 catches adding or toggling in place of OR, which would
  // give 0x80 or 0.
  for (uint32_t before : {0u, 0x40u, 0xFFFFFFBFu, 0xFFFFFFFFu, 0x80000001u}) {
    tt::make_segments();
    tt::set_cgi_flags(before);
    EXPECT_EQ(get().exit_code, 0);
    EXPECT_EQ(tt::cgi_flags(), before | 0x40u) << std::hex << before;
    EXPECT_EQ(tt::temp_comp(), 0);  // nothing else is written
  }
}

TEST(TempcompGet, LargerExistingSegmentAttaches) {
  // shmget accepts an existing segment larger than the size asked for, so these must work like
  // exact ones and the stored 5 must still be found.
  tt::make_segments({.size_of = {{153, 9000}, {223, 4096}}});
  tt::set_temp_comp(5);
  tt::Run r = get();
  EXPECT_BYTES(r.out, HEADER + "0\n0\n5\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(TempcompGet, SmallerSegmentFailsBeforeAnyOutput) {
  // shmget refuses a segment smaller than the size asked for. Leaving out the keys on either side
  // of 141 shows how far the program got before it stopped.
  tt::make_segments({.leave_out = {118, 142}, .size_of = {{141, 40}}});
  tt::set_cgi_flags(0x1);
  tt::Run r = get();
  EXPECT_BYTES(r.out, "");
  EXPECT_BYTES(r.err, "shmget failed\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(tt::cgi_flags(), 0x1u);
  // 118 comes before 141 in table order and was created; 142 after it was never tried.
  EXPECT_TRUE(tt::segment_exists(118));
  EXPECT_FALSE(tt::segment_exists(142));
}

TEST(TempcompGet, SegmentThatCannotBeMappedFailsBeforeAnyOutput) {
  // Both rows get past shmget and fail at shmat: one because the mapping has no room, the other
  // because the call itself is refused.
  struct Case {
    const char* what;
    tt::DeviceOptions device;
    bool deny_shmat;
  } cases[] = {
      {"segment larger than the address space", {.size_of = {{145, tt::unmappable_segment_size()}}}, false},
      {"shmat refused", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Segments outlive the processes that use them, so the oversized one from the first row has to
    // go before the second.
    tt::remove_segments();
    ASSERT_TRUE(tt::make_segments(c.device));
    tt::set_cgi_flags(0x1);
    tt::Run r = get({.deny_shmat = c.deny_shmat});
    EXPECT_BYTES(r.out, "");
    EXPECT_BYTES(r.err, "shmat failed\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(tt::cgi_flags(), 0x1u);
  }
}

TEST(TempcompGet, SegmentWithoutAccessFails) {
  // Read-only for everyone. Root in the test's namespace would ignore the bits, so the
  // program runs without CAP_IPC_OWNER, like the web server's user on the device.
  tt::make_segments({.mode_of = {{152, 0444}}});
  tt::Run r = get({.drop_ipc_owner = true});
  EXPECT_BYTES(r.out, "");
  EXPECT_BYTES(r.err, "shmget failed\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(tt::cgi_flags(), 0u);
}

TEST(TempcompGet, IgnoresEveryInputAndRepeatsItselfExactly) {
  tt::make_segments();
  tt::set_divisor(10);
  tt::set_temp_comp_scaled(250);
  tt::set_temp_comp(25);
  const std::string expected = HEADER + "10\n250\n25\n";
  tt::RunSpec inputs[] = {
      {},
      {.env = {{"QUERY_STRING", "name=EMDTempComp&?params=99"}, {"REQUEST_METHOD", "POST"},
               {"CONTENT_LENGTH", "5"}, {"REMOTE_ADDR", "10.0.0.1"}}},
      {.env = {{"QUERY_STRING", "<script>%00%zz"}}},
      {.args = {"--help", "name=EMDTempComp&?params=1"}},
      {.stdin_data = "name=EMDTempComp&?params=7"},
  };
  for (const tt::RunSpec& in : inputs) {
    tt::Run r = get(in);
    EXPECT_BYTES(r.out, expected);
    EXPECT_EQ(r.exit_code, 0);
  }
  // None of the numbers offered above (99, 1, 7) reached the stored value.
  EXPECT_EQ(tt::temp_comp(), 25);
  EXPECT_EQ(get().out, get().out);
}
