#include "computer-use/x11/row_record.h"

#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;

TEST(RowRecord, RowsComeBackAsTheyWereRecorded) {
  const std::vector<x11::RecordedRow> rows = {
      {.keycode = 200, .keysyms = {0x1000451, 0x1000401, 0x1004e00}, .unread = {0x400001, 0x600007}},
      {.keycode = 201, .keysyms = {0x20ac}, .unread = {}},
  };
  const std::vector<std::uint32_t> values = x11::encode_record(0x1200003, rows);
  EXPECT_EQ(values.size(), 2U + 2 * (2 + x11::kSlotsPerKey) + 2);
  EXPECT_EQ(x11::decode_record(values), (x11::DecodedRecord{.owner = 0x1200003, .rows = rows}));
  EXPECT_EQ(x11::decode_record(x11::encode_record(5, {})), (x11::DecodedRecord{.owner = 5}));
}

// The records on the root window are any client's to write: what is not a record of this form is none.
TEST(RowRecord, WhatIsNoRecordIsRefused) {
  const std::vector<x11::RecordedRow> one = {{.keycode = 200, .keysyms = {0x20ac}, .unread = {9}}};
  const std::vector<std::uint32_t> good = x11::encode_record(5, one);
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
      {"another version", changed(0, 2)},
      {"a keycode beyond 255", changed(2, 256)},
      {"more receivers than a record holds", changed(3, x11::kMaxRecordedReceivers + 1)},
      {"more receivers than the values hold", changed(3, 2)},
      {"a row cut short", std::vector<std::uint32_t>(good.begin(), good.end() - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(x11::decode_record(c.values), std::nullopt);
  }
}

TEST(RowRecord, ARecordHoldsAtMostItsBoundOfReceiversPerRow) {
  x11::RecordedRow row{.keycode = 200, .keysyms = {0x20ac}};
  for (x11::Receiver r = 1; r <= x11::kMaxRecordedReceivers + 5; ++r)
    row.unread.push_back(r);
  const auto decoded = x11::decode_record(x11::encode_record(5, {&row, 1}));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rows.size(), 1U);
  EXPECT_EQ(decoded->rows[0].unread.size(), x11::kMaxRecordedReceivers);
}

}  // namespace
