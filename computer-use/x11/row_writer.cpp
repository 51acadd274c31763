/*
 * Turns rows of keysyms into checked X requests that change the keyboard map, and reports the
 * first error among them. With XKB, the stretch of keys from the lowest row to the highest is
 * read, the given rows are replaced in it, and the whole stretch is sent back at once; if that
 * cannot be done, each row goes in its own request. Without XKB, neighbouring keycodes share a
 * core request. Both ways hand their cookies back to write_rows, so all requests are sent before
 * any answer is looked at.
 */
#include "computer-use/x11/row_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "computer-use/x11/xkb_protocol.h"

namespace tolvar::computer_use::x11 {
namespace {

// The canonical key type of two levels, at the same index in every XKB map.
constexpr std::uint8_t kTwoLevel = 1;

// The XKB form of one key's keysyms: xkbSymMapWireDesc, then the keysyms.
using KeySyms = std::vector<std::uint8_t>;

void append(KeySyms& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Groups up to the last that holds a keysym, each of two levels.
KeySyms xkb_form(const SlotRow& row) {
  // A later group overrides an earlier count, so empty groups below the last used one are kept: a
  // row with only its eighth slot set gives 4 groups and 8 keysyms, and {0x1004e02, 0, 0x1004e03,
  // 0x1004e04} gives 2 groups and 4 keysyms. An empty row gives 0 groups, which leaves a head
  // without keysyms.
  std::size_t groups = 0;
  for (std::size_t group = 0; group < kMaxGroups; ++group)
    if (row[2 * group] != 0 || row[2 * group + 1] != 0) groups = group + 1;
  xcb_xkb_key_sym_map_t head{};
  for (std::size_t group = 0; group < groups; ++group)
    head.kt_index[group] = kTwoLevel;
  head.groupInfo = static_cast<std::uint8_t>(groups);
  head.width = groups ? 2 : 0;
  head.nSyms = static_cast<std::uint16_t>(2 * groups);
  KeySyms out;
  append(out, &head, sizeof head);
  append(out, row.data(), sizeof(Keysym) * 2 * groups);
  return out;
}

// The XKB form of the keys `first` to `last` as the server has them now; none when it cannot be read.
std::optional<std::vector<KeySyms>> read_key_syms(xcb_connection_t* c, Keycode first, Keycode last) {
  const auto count = static_cast<std::uint8_t>(last - first + 1);
  Reply<xcb_xkb_get_map_reply_t> reply(
      xcb_xkb_get_map_reply(c,
                            xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, 0, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0,
                                            first, count, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                            nullptr));
  // The walk below starts at the first byte of the map, so the reply must hold no key types, which
  // would come before the keysyms, and must cover exactly the keys asked for.
  if (!reply || !(reply->present & XCB_XKB_MAP_PART_KEY_SYMS) || reply->nTypes != 0 ||
      reply->firstKeySym != first || reply->nKeySyms != count)
    return std::nullopt;
  const auto* at = static_cast<const std::uint8_t*>(xcb_xkb_get_map_map(reply.get()));
  // An X reply is 32 bytes plus 4 for each unit of length. The struct already takes in some of the
  // bytes past 32, so what remains after it is the map itself.
  const std::size_t size = std::size_t{reply->length} * 4 + 32 - sizeof(xcb_xkb_get_map_reply_t);
  const std::uint8_t* const end = at + size;
  std::vector<KeySyms> keys;
  for (std::size_t key = 0; key < count; ++key) {
    xcb_xkb_key_sym_map_t head;
    // Keys differ in length, so each head must fit before its nSyms is read, and the keysyms it
    // announces must fit before they are copied.
    if (static_cast<std::size_t>(end - at) < sizeof head) return std::nullopt;
    std::memcpy(&head, at, sizeof head);
    const std::size_t length = sizeof head + sizeof(Keysym) * head.nSyms;
    if (static_cast<std::size_t>(end - at) < length) return std::nullopt;
    keys.emplace_back(at, at + length);
    at += length;
  }
  return keys;
}

// One SetMap of the keysyms of `keys`, the first being `first`.
xcb_void_cookie_t set_key_syms(xcb_connection_t* c, Keycode first, const std::vector<KeySyms>& keys) {
  KeySyms values;
  std::size_t total = 0;
  for (const KeySyms& key : keys) {
    xcb_xkb_key_sym_map_t head;
    std::memcpy(&head, key.data(), sizeof head);
    // The request states the sum of all nSyms, which has to agree with the heads packed in values.
    total += head.nSyms;
    values.insert(values.end(), key.begin(), key.end());
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  return xcb_xkb_set_map_checked(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0, setup->min_keycode,
                                 setup->max_keycode, 0, 0, first, static_cast<std::uint8_t>(keys.size()),
                                 static_cast<std::uint16_t>(total), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, values.data());
}

std::vector<xcb_void_cookie_t> write_with_xkb(xcb_connection_t* c,
                                              std::span<const std::pair<Keycode, SlotRow>> rows) {
  // Relies on rows being non-empty and ascending. Rows for 200 and 203 read four keys, replace
  // entries 0 and 3, and send 201 and 202 back as read.
  const Keycode first = rows.front().first;
  const Keycode last = rows.back().first;
  if (auto keys = read_key_syms(c, first, last)) {
    std::size_t total = 0;
    for (const auto& [keycode, row] : rows)
      (*keys)[keycode - first] = xkb_form(row);
    for (const KeySyms& key : *keys)
      total += (key.size() - sizeof(xcb_xkb_key_sym_map_t)) / sizeof(Keysym);
    // A request counts its keysyms in 16 bits.
    if (total <= 0xffff) return {set_key_syms(c, first, *keys)};
  }
  // Without the keys between them, each row goes on its own.
  std::vector<xcb_void_cookie_t> cookies;
  for (const auto& [keycode, row] : rows)
    cookies.push_back(set_key_syms(c, keycode, {xkb_form(row)}));
  return cookies;
}

std::vector<xcb_void_cookie_t> write_with_core(xcb_connection_t* c,
                                               std::span<const std::pair<Keycode, SlotRow>> rows) {
  std::vector<xcb_void_cookie_t> cookies;
  // Each pass takes one run of consecutive keycodes: rows for 200, 201 and 205 give one request
  // for two keys and one for a single key.
  for (std::size_t begin = 0; begin < rows.size();) {
    std::size_t end = begin + 1;
    while (end < rows.size() && rows[end].first == rows[end - 1].first + 1)
      ++end;
    std::vector<Keysym> keysyms;
    for (std::size_t i = begin; i < end; ++i)
      keysyms.insert(keysyms.end(), rows[i].second.begin(), rows[i].second.end());
    cookies.push_back(xcb_change_keyboard_mapping_checked(c, static_cast<std::uint8_t>(end - begin),
                                                          rows[begin].first, kSlotsPerKey, keysyms.data()));
    begin = end;
  }
  return cookies;
}

}  // namespace

std::optional<std::string> write_rows(const XConnection& x, bool xkb,
                                      std::span<const std::pair<Keycode, SlotRow>> rows) {
  // The XKB way takes the first and last row without asking whether there are any, so an empty
  // write ends here, with no request and no notice.
  if (rows.empty()) return std::nullopt;
  xcb_connection_t* c = x.get();
  const std::vector<xcb_void_cookie_t> cookies = xkb ? write_with_xkb(c, rows) : write_with_core(c, rows);
  return first_error(c, cookies);
}

}  // namespace tolvar::computer_use::x11
