/*
 * Checks how a run's rows of keycodes, their receivers and the receivers' processes pass through
 * encode_record and decode_record as a flat list of 32-bit values, and how survey treats such
 * lists on the root window. The first three tests work on values alone: they go from struct to
 * list and back, or damage a good list at known positions. The last one plays a second run on a
 * connection of its own, writes that run's record by hand, and surveys it before and after the
 * connection goes.
 */
#include "computer-use/x11/row_record.h"

#include <memory>
#include <string>
#include <vector>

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
  // Four leading values; for each of the two rows a keycode, a count of receivers and kSlotsPerKey
  // keysyms; the first row's 2 receivers; 1 count of processes; and two processes of 2 values
  // each. A row takes all its keysym slots even when it holds a single keysym.
  EXPECT_EQ(values.size(), 4U + 2 * (2 + x11::kSlotsPerKey) + 2 + 1 + 4);
  EXPECT_EQ(x11::decode_record(values), record);
  EXPECT_EQ(x11::decode_record(x11::encode_record({.owner = 5})), (x11::RunRecord{.owner = 5}));
  // Only the processes of receivers the rows name, and known ones, are written.
  x11::RunRecord strays = record;
  // No row names 0x700001, and a process of 0 counts as unknown, so of the three entries only
  // 0x400001 with 4242 comes back.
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
  // Gives a copy of the good list with one value replaced. With a single row, position 0 is the
  // version, 3 the count of rows, 4 the keycode and 5 the count of receivers; the last three
  // values are the count of processes (1), then 9 and 77.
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
  // Every receiver was given a process, but those cut from the row are named nowhere any more, so
  // their processes go with them.
  EXPECT_EQ(decoded->pids.size(), x11::kMaxRecordedReceivers);
}

// On the test's own X server: the record of a run that still runs stays, whatever the version of its
// form; once the run's connection is gone, the next survey that takes ended runs deletes it (and takes
// over the rows of one it can read).
TEST(RowRecord, ARecordStaysWhileItsWriterRuns) {
  auto x = x11::XConnection::open();
  ASSERT_TRUE(x) << x.error();
  auto ours = x11::RowRecord::open(**x);
  ASSERT_TRUE(ours) << ours.error();
  struct Case {
    const char* what;
    // The record's values after the version number and the owner.
    std::vector<std::uint32_t> rest;
    std::uint32_t version;
  };
  // The owner keeps its default here, because only the values from position 2 on are reused: each
  // case puts its own version and a real window in front.
  const std::vector<std::uint32_t> this_form =
      x11::encode_record({.rows = {{.keycode = 200, .keysyms = {0x20ac}, .unread = {}}}});
  const Case cases[] = {
      {"this version", {this_form.begin() + 2, this_form.end()}, this_form[0]},
      {"a later version", {7, 7, 7}, 3},
      {"the earlier version", {200, 0, 0x20ac, 0, 0, 0, 0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto writer = x11::XConnection::open();
    ASSERT_TRUE(writer) << writer.error();
    xcb_connection_t* w = (*writer)->get();
    const std::string name = "00c0ffee00c0ffee";
    // This window stands for the running writer: the server destroys it when its connection
    // closes, while a property on the root window outlives the client that set it.
    const xcb_window_t owner = xcb_generate_id(w);
    xcb_create_window(w, 0, owner, (*writer)->root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(w, XCB_PROP_MODE_REPLACE, owner, (*writer)->atom("_TOLVAR_TYPIST_OWNER"),
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(name.size()), name.data());
    std::vector<std::uint32_t> values{c.version, owner};
    values.insert(values.end(), c.rest.begin(), c.rest.end());
    const xcb_atom_t property = (*writer)->atom("_TOLVAR_TYPIST_ROWS_" + name);
    xcb_change_property(w, XCB_PROP_MODE_REPLACE, (*writer)->root(), property, XCB_ATOM_CARDINAL, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    (*writer)->sync();
    auto recorded = [&] {
      return (*x)->u32_property((*x)->root(), property, XCB_ATOM_CARDINAL, 1024).has_value();
    };

    const x11::OtherRuns running = ours->survey(true);
    EXPECT_TRUE(recorded());
    EXPECT_TRUE(running.ended.empty());
    // Rows can be taken from a record in this form only; the other two are kept but add no
    // keycodes.
    EXPECT_EQ(running.running.contains(200), c.version == this_form[0]);

    writer->reset();
    (*x)->sync();
    const x11::OtherRuns ended = ours->survey(true);
    EXPECT_FALSE(recorded());
    EXPECT_EQ(ended.ended.size(), c.version == this_form[0] ? 1U : 0U);
    EXPECT_TRUE(ended.running.empty());
  }
}

}  // namespace
