#include "computer-use/x11/row_record.h"

#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;

TEST(RowRecord, RecordsComeBackAsTheyWereWritten) {
  const x11::RunRecord record{
      .owner = 0x1200003,
      .wanted_at = 123456,
      .rows = {{.keycode = 200, .keysyms = {0x1000451, 0x1000401, 0x1004e00}, .unread = {0x400001, 0x600007}},
               {.keycode = 201, .keysyms = {0x20ac}, .unread = {}}},
      .pids = {{0x400001, 4242}, {0x600007, 99}},
  };
  const std::vector<std::uint32_t> values = x11::encode_record(record);
  EXPECT_EQ(values.size(), 4U + 2 * (2 + x11::kSlotsPerKey) + 2 + 1 + 4);
  EXPECT_EQ(x11::decode_record(values), record);
  EXPECT_EQ(x11::decode_record(x11::encode_record({.owner = 5})), (x11::RunRecord{.owner = 5}));
  // Only the processes of receivers the rows name, and known ones, are written.
  x11::RunRecord strays = record;
  strays.pids[0x700001] = 5;
  strays.pids[0x600007] = 0;
  x11::RunRecord kept = record;
  kept.pids.erase(0x600007);
  EXPECT_EQ(x11::decode_record(x11::encode_record(strays)), kept);
}

// The records on the root window are any client's to write: what is not a record of this form is none.
TEST(RowRecord, WhatIsNoRecordIsRefused) {
  const x11::RunRecord one{
      .owner = 5, .rows = {{.keycode = 200, .keysyms = {0x20ac}, .unread = {9}}}, .pids = {{9, 77}}};
  const std::vector<std::uint32_t> good = x11::encode_record(one);
  ASSERT_EQ(x11::decode_record(good), one);
  auto changed = [&](std::size_t at, std::uint32_t value) {
    std::vector<std::uint32_t> values = good;
    values[at] = value;
    return values;
  };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
  };
  const Case cases[] = {
      {"empty", {}},
      {"the earlier version", changed(0, 1)},
      {"more rows than a record holds", changed(3, x11::kMaxRecordedRows + 1)},
      {"more rows than the values hold", changed(3, 2)},
      {"a keycode beyond 255", changed(4, 256)},
      {"more receivers than a record holds", changed(5, x11::kMaxRecordedReceivers + 1)},
      {"more receivers than the values hold", changed(5, 2)},
      {"more processes than the values hold", changed(good.size() - 3, 2)},
      {"a process cut short", std::vector<std::uint32_t>(good.begin(), good.end() - 1)},
      {"no count of processes", std::vector<std::uint32_t>(good.begin(), good.end() - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(x11::decode_record(c.values), std::nullopt);
  }
}

TEST(RowRecord, ARecordHoldsAtMostItsBoundOfReceiversPerRow) {
  x11::RunRecord record{.owner = 5, .rows = {{.keycode = 200, .keysyms = {0x20ac}}}};
  for (x11::Receiver r = 1; r <= x11::kMaxRecordedReceivers + 5; ++r) {
    record.rows[0].unread.push_back(r);
    record.pids[r] = r + 1000;
  }
  const auto decoded = x11::decode_record(x11::encode_record(record));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rows.size(), 1U);
  EXPECT_EQ(decoded->rows[0].unread.size(), x11::kMaxRecordedReceivers);
  EXPECT_EQ(decoded->pids.size(), x11::kMaxRecordedReceivers);
}

}  // namespace
