// The segment table as the device relies on it, and attaching it for real.
#include <gtest/gtest.h>

#include <set>

#include "device.h"
#include "device_state.h"

TEST(SegmentTable, MatchesTheDeviceRowForRow) {
  const auto& device = tt::device_segments();
  // Fatal on a mismatch, because the loop indexes both tables with the same i.
  ASSERT_EQ(SEGMENT_TABLE.size(), device.size());
  for (std::size_t i = 0; i < device.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_EQ(SEGMENT_TABLE[i].key, device[i].key);
    EXPECT_EQ(SEGMENT_TABLE[i].size, device[i].size);
  }
}

TEST(SegmentTable, SizesThatAreNotWordMultiplesStayExact) {
  // Each size leaves a remainder when divided by 4, for example 30 = 7 * 4 + 2, so rounding to
  // whole words would fail here.
  for (auto [key, size] : {std::pair{123, 30u}, {221, 114u}, {222, 513u}, {223, 2u}, {224, 3166u}})
    EXPECT_EQ(segment_row(key)->size, size) << "key " << key;
}

// The divisor's word at offset 40 ends at byte 44, the size requested for key 141 in the last
// test.
TEST(SegmentTable, FieldsLieInsideTheirSegments) {
  EXPECT_EQ(TEMP_COMP.key, 141);
  EXPECT_EQ(TEMP_COMP.offset, 0u);
  EXPECT_EQ(TEMP_COMP_DIVISOR.offset, 40u);
  EXPECT_EQ(CGI_FLAGS.key, 152);
  EXPECT_EQ(CGI_FLAGS.offset, 16u);
  EXPECT_EQ(TEMP_COMP_SCALED.key, 153);
  EXPECT_EQ(TEMP_COMP_SCALED.offset, 8540u);
  EXPECT_EQ(CGI_TOUCH_BIT, 0x40u);
}

// Runs in its own IPC namespace (see isolate.sh): nothing exists before.
TEST(ShmAttachAll, CreatesMissingSegmentsZeroFilledAndFillsDistinctSlots) {
  shm_attach_all();
  // Equal addresses collapse in the set, so a size of 40 proves that no two slots share a mapping.
  std::set<void*> addresses;
  for (const SegmentRow& row : SEGMENT_TABLE) {
    ASSERT_NE(*row.slot, nullptr);
    addresses.insert(*row.slot);
    EXPECT_EQ(tt::segment_size(row.key), row.size) << "key " << row.key;
  }
  EXPECT_EQ(addresses.size(), 40u);
  for (int key : {141, 152, 153})
    for (unsigned char b : tt::read_bytes(key)) ASSERT_EQ(b, 0) << "key " << key;
  // These keys must stay absent: attaching creates nothing for them.
  for (int key : {125, 129, 144, 159, 219}) EXPECT_FALSE(tt::segment_exists(key));
}

TEST(ShmAttachAll, FieldsReadAndWriteTheWordsInPlace) {
  tt::make_segments();
  tt::set_divisor(-250);
  // Values are set before attaching, so reading them back also proves that attaching keeps
  // existing contents.
  tt::set_cgi_flags(0x80000001u);
  shm_attach_all();
  EXPECT_EQ(temp_comp_divisor().load(), -250);
  temp_comp().store(0x11223344);
  temp_comp_scaled().store(INT32_MIN);
  cgi_touch();
  EXPECT_EQ(tt::temp_comp(), 0x11223344);
  std::vector<unsigned char> seg141 = tt::read_bytes(141);
  EXPECT_EQ((std::vector<unsigned char>(seg141.begin(), seg141.begin() + 4)),
            (std::vector<unsigned char>{0x44, 0x33, 0x22, 0x11}));  // little-endian on both
  EXPECT_EQ(tt::temp_comp_scaled(), INT32_MIN);
  // The touch only adds its bit: 0x80000001 | 0x40 is 0x80000041, with the top and bottom bits
  // kept.
  EXPECT_EQ(tt::cgi_flags(), 0x80000041u);
}

TEST(ShmAttach, SmallerExistingSegmentIsFatal) {
  // Key 141 is made 40 bytes long; shmget fails when asked for more than an existing segment
  // holds, here 44.
  tt::make_segments({.size_of = {{141, 40}}});
  // The exit happens in a child process, and the anchored pattern allows no other output on
  // stderr.
  EXPECT_EXIT(shm_attach(141, 44), testing::ExitedWithCode(1), "^shmget failed\n$");
}
