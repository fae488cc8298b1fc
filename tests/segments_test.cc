// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The segment table as the device relies on it, and attaching it for real.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>

#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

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

// The touch against a daemon that changes another bit of cgi_flags between the program's
// read of the word and its write, every time rather than when timing is unlucky: the
// word's page is read-only, and the first write fault flips a daemon bit through a second
// mapping and only then lets the write through. One atomic OR keeps the daemon's change; a
// read, OR and write puts the old bits back (also on ARM, where the retried store-exclusive
// sees the change).
namespace {
unsigned char* touch_page;
std::size_t touch_page_size;
uint32_t* touch_alias;
uint32_t touch_daemon_bit;
std::atomic<int> touch_faults;

void on_touch_fault(int, siginfo_t* info, void*) {
  auto* at = static_cast<unsigned char*>(info->si_addr);
  if (at < touch_page || at >= touch_page + touch_page_size) {
    signal(SIGSEGV, SIG_DFL);   // not ours: the retried access crashes as it should
    return;
  }
  if (touch_faults++ == 0) __atomic_fetch_xor(touch_alias, touch_daemon_bit, __ATOMIC_SEQ_CST);
  mprotect(touch_page, touch_page_size, PROT_READ | PROT_WRITE);
}
}  // namespace

TEST(CgiTouch, KeepsWhatTheDaemonChangesWhileTheTouchRuns) {
  tt::make_segments();
  shm_attach_all();
  touch_page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  touch_page = static_cast<unsigned char*>(*segment_row(CGI_FLAGS.key)->slot);
  void* alias = shmat(shmget(CGI_FLAGS.key, 0, 0), nullptr, 0);
  ASSERT_NE(alias, reinterpret_cast<void*>(-1));
  touch_alias = reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(alias) + CGI_FLAGS.offset);
  struct sigaction sa {}, old {};
  sa.sa_sigaction = on_touch_fault;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &sa, &old), 0);

  // before, the bit the daemon flips: set and cleared, low and high, all others set.
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0x0u, 0x1u}, {0x1u, 0x1u}, {0x80000000u, 0x80000000u}, {0x0u, 0x80000000u},
      {0xFFFFFFBFu, 0x100u}, {0x40u, 0x2u}, {0x00A50000u, 0x00010000u}};
  for (auto [before, bit] : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "before 0x" << before << ", daemon flips 0x" << bit);
    tt::set_cgi_flags(before);
    touch_daemon_bit = bit;
    touch_faults = 0;
    ASSERT_EQ(mprotect(touch_page, touch_page_size, PROT_READ), 0);
    cgi_touch();
    EXPECT_GE(touch_faults.load(), 1) << "the touch never wrote the word";
    EXPECT_EQ(tt::cgi_flags(), (before ^ bit) | CGI_TOUCH_BIT) << std::hex << "got 0x" << tt::cgi_flags();
  }
  sigaction(SIGSEGV, &old, nullptr);
  mprotect(touch_page, touch_page_size, PROT_READ | PROT_WRITE);
  shmdt(alias);
}
