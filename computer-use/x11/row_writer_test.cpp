// On the test's own X server (the test runs under with-own-display.sh): the rows of one write reach
// every client as one notice of a keyboard map change, the keys between them stay exactly as they were,
// and rows written back leave the keyboard as it was.

#include "computer-use/x11/row_writer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "computer-use/x11/xkb_protocol.h"

namespace {

namespace x11 = tolvar::computer_use::x11;
using Row = std::pair<x11::Keycode, x11::SlotRow>;

// A client of the core protocol, or (with `xkb`) one that uses XKB and selects its notices of map
// changes.
std::shared_ptr<x11::XConnection> connect(bool xkb) {
  auto x = x11::XConnection::open();
  EXPECT_TRUE(x) << x.error();
  if (!x || !xkb) return x ? *x : nullptr;
  // XKB answers only a client that asked to use it.
  xcb_connection_t* c = (*x)->get();
  x11::Reply<xcb_xkb_use_extension_reply_t> used(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  EXPECT_TRUE(used && used->supported);
  const std::uint16_t map_notify = XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, map_notify, 0, map_notify, 0xff, 0xff, nullptr);
  return *x;
}

x11::KeyboardMap core_map(const x11::XConnection& x) {
  xcb_connection_t* c = x.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  x11::Reply<xcb_get_keyboard_mapping_reply_t> reply(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
  if (!reply) return {};
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  return {.min_keycode = setup->min_keycode,
          .per_keycode = reply->keysyms_per_keycode,
          .keysyms = {keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get())}};
}

// Everything the XKB map holds of the keys `first` to `last` (keysyms, types, actions, behaviours,
// explicit components, modifier maps), as the server sends it.
std::string xkb_keys(const x11::XConnection& x, x11::Keycode first, x11::Keycode last) {
  if (last < first) return {};
  xcb_connection_t* c = x.get();
  const auto count = static_cast<std::uint8_t>(last - first + 1);
  x11::Reply<xcb_xkb_get_map_reply_t> reply(xcb_xkb_get_map_reply(
      c,
      xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_TYPES,
                      XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                          XCB_XKB_MAP_PART_KEY_BEHAVIORS | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                          XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP,
                      0, 0, first, count, first, count, first, count, 0, first, count, first, count, first,
                      count),
      nullptr));
  if (!reply) return "(unreadable)";
  const auto* bytes = reinterpret_cast<const char*>(reply.get());
  return {bytes + 8, bytes + 32 + std::size_t{reply->length} * 4};
}

// The notices of keyboard map changes that each of `watchers` has been sent so far.
std::vector<int> map_notices(const std::vector<std::shared_ptr<x11::XConnection>>& watchers) {
  std::vector<int> out;
  for (const auto& watcher : watchers) {
    watcher->sync();
    const std::uint8_t xkb = xcb_get_extension_data(watcher->get(), &xcb_xkb_id)->first_event;
    int notices = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(watcher->get())) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY ||
          (type == xkb &&
           reinterpret_cast<xcb_xkb_map_notify_event_t*>(event)->xkbType == XCB_XKB_MAP_NOTIFY))
        ++notices;
      std::free(event);
    }
    out.push_back(notices);
  }
  return out;
}

TEST(RowWriter, OneWriteIsOneNoticeAndTheKeysBetweenStayAsTheyWere) {
  const auto x = connect(true);
  const std::vector<std::shared_ptr<x11::XConnection>> watchers = {connect(false), connect(true)};
  ASSERT_TRUE(x && watchers[0] && watchers[1]);
  const x11::KeyboardMap before = core_map(*x);
  const std::vector<x11::Keycode> spare = before.spare_keycodes();
  ASSERT_GE(spare.size(), 6U);
  const x11::Keycode first = before.min_keycode;
  const auto last = static_cast<x11::Keycode>(before.min_keycode + before.keycode_count() - 1);
  const std::string keyboard = xkb_keys(*x, first, last);
  // Three spare keycodes with layout keys between them: the first group alone, two groups, and the
  // Shift level of the fourth group alone.
  const std::vector<Row> rows = {{spare[1], {0x1004e00, 0x1004e01}},
                                 {spare[3], {0x1004e02, 0, 0x1004e03, 0x1004e04}},
                                 {spare[5], {0, 0, 0, 0, 0, 0, 0, 0x1004e05}}};
  // What lies around and between them, as it was.
  std::vector<std::string> between;
  auto around = [&] {
    std::vector<std::string> out{xkb_keys(*x, first, rows[0].first - 1)};
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
      out.push_back(xkb_keys(*x, rows[i].first + 1, rows[i + 1].first - 1));
    out.push_back(xkb_keys(*x, rows.back().first + 1, last));
    return out;
  };
  between = around();
  (void)map_notices(watchers);
  // One request: the core client is told once, an XKB client once for each keyboard the server keeps
  // (the core keyboard and those behind it).
  const std::vector<Row> one = {{spare[0], {0x1004e06}}};
  ASSERT_EQ(x11::write_rows(*x, true, one), std::nullopt);
  ASSERT_EQ(x11::write_rows(*x, true, {{{spare[0], x11::SlotRow{}}}}), std::nullopt);
  const std::vector<int> per_request = map_notices(watchers);
  ASSERT_EQ(per_request[0], 2);
  const int keyboards = per_request[1] / 2;

  for (const bool xkb : {true, false}) {
    SCOPED_TRACE(xkb ? "XKB" : "core");
    ASSERT_EQ(x11::write_rows(*x, xkb, rows), std::nullopt);
    const int requests = xkb ? 1 : 3;
    EXPECT_EQ(map_notices(watchers), std::vector<int>({requests, requests * keyboards}));
    const x11::KeyboardMap written = core_map(*x);
    EXPECT_EQ(written.at(spare[1], 0), 0x1004e00U);
    EXPECT_EQ(written.at(spare[1], 1), 0x1004e01U);
    EXPECT_EQ(written.at(spare[3], 2), 0x1004e03U);
    EXPECT_EQ(written.at(spare[3], 3), 0x1004e04U);
    EXPECT_EQ(written.at(spare[5], 7), 0x1004e05U);
    EXPECT_EQ(written.at(spare[5], 6), 0U);
    EXPECT_EQ(around(), between);

    std::vector<Row> nothing;
    for (const auto& [keycode, row] : rows)
      nothing.emplace_back(keycode, x11::SlotRow{});
    ASSERT_EQ(x11::write_rows(*x, true, nothing), std::nullopt);
    EXPECT_EQ(map_notices(watchers), std::vector<int>({1, keyboards}));
    EXPECT_EQ(xkb_keys(*x, first, last), keyboard);
  }
}

}  // namespace
