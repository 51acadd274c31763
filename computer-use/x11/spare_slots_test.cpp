#include "computer-use/x11/spare_slots.h"

#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using x11::Stroke;

constexpr x11::Receiver kWindow = 7;

// Keycodes 10..15 with two columns: a A / b B / equal plus / Return, and 14 and 15 spare.
x11::KeyboardMap layout() {
  return {
      .min_keycode = 10, .per_keycode = 2, .keysyms = {'a', 'A', 'b', 'B', '=', '+', 0xff0d, 0, 0, 0, 0, 0}};
}

// A layout of `count` keys with a character each and `spares` spare keycodes after them.
x11::KeyboardMap wide_layout(std::size_t count, std::size_t spares) {
  x11::KeyboardMap map{.min_keycode = 8, .per_keycode = 2, .keysyms = {}};
  for (std::size_t i = 0; i < count; ++i) {
    map.keysyms.push_back(static_cast<x11::Keysym>('a' + i % 26));
    map.keysyms.push_back(0);
  }
  map.keysyms.resize(map.keysyms.size() + spares * 2, 0);
  return map;
}

std::vector<x11::Keysym> keysyms_of(std::u32string_view text) {
  std::vector<x11::Keysym> out;
  for (const char32_t c : text)
    out.push_back(x11::char_keysym(c));
  return out;
}

// The map as the server keeps it after `plan` was written: eight columns per keycode at least.
x11::KeyboardMap write(const x11::KeyboardMap& map, const x11::SlotPlan& plan) {
  const std::size_t width = std::max<std::size_t>(map.per_keycode, x11::kSlotsPerKey);
  x11::KeyboardMap out{
      .min_keycode = map.min_keycode, .per_keycode = static_cast<std::uint8_t>(width), .keysyms = {}};
  for (std::size_t row = 0; row < map.keycode_count(); ++row) {
    const auto keycode = static_cast<x11::Keycode>(map.min_keycode + row);
    std::vector<x11::Keysym> keysyms = map.of(keycode);
    keysyms.resize(width, 0);
    for (const auto& [written, slots] : plan.rows) {
      if (written == keycode) std::copy(slots.begin(), slots.end(), keysyms.begin());
    }
    out.keysyms.insert(out.keysyms.end(), keysyms.begin(), keysyms.end());
  }
  return out;
}

// What a client reads for `stroke` with `map` as its copy of the keyboard map.
x11::Keysym read(const x11::KeyboardMap& map, const Stroke& stroke) {
  return map.at(stroke.keycode, std::size_t{stroke.group} * 2 + (stroke.shift ? 1 : 0));
}

TEST(SpareSlots, TheLayoutsCharactersNeedNoSlot) {
  const x11::SpareSlots slots(4);
  const std::vector<x11::Keysym> text = keysyms_of(U"aB+\n");
  const x11::SlotPlan plan = slots.plan(layout(), text, {});
  EXPECT_THAT(plan.rows, IsEmpty());
  EXPECT_EQ(plan.covered, 4U);
  EXPECT_EQ(slots.find(layout(), 'B'), (Stroke{.keycode = 11, .shift = true}));
  EXPECT_EQ(slots.find(layout(), 0xff0d), (Stroke{.keycode = 13}));
}

TEST(SpareSlots, FreeSlotsGoGroupByGroupThenKeycodeThenLevel) {
  x11::SpareSlots slots(4);
  const std::vector<x11::Keysym> text = keysyms_of(U"éa€αβγ");
  const x11::SlotPlan plan = slots.plan(layout(), text, {});
  EXPECT_EQ(plan.covered, 6U);
  EXPECT_EQ(plan.blocked_by, std::nullopt);
  const x11::Keysym e = x11::char_keysym(U'é');
  const x11::Keysym euro = x11::char_keysym(U'€');
  const x11::Keysym alpha = x11::char_keysym(U'α');
  const x11::Keysym beta = x11::char_keysym(U'β');
  const x11::Keysym gamma = x11::char_keysym(U'γ');
  EXPECT_THAT(plan.rows, ElementsAre(std::pair<x11::Keycode, x11::SlotRow>{14, {e, euro, gamma}},
                                     std::pair<x11::Keycode, x11::SlotRow>{15, {alpha, beta}}));
  const x11::KeyboardMap map = write(layout(), plan);
  slots.written(plan, map);
  EXPECT_EQ(slots.find(map, beta), (Stroke{.keycode = 15, .shift = true}));
  EXPECT_EQ(slots.find(map, gamma), (Stroke{.keycode = 14, .group = 1}));
  EXPECT_EQ(slots.find(map, 'a'), (Stroke{.keycode = 10}));
  EXPECT_THAT(slots.rows(), ElementsAre(14, 15));
  // Written slots stay: typing them again writes nothing.
  const std::vector<x11::Keysym> again = keysyms_of(U"γé");
  EXPECT_THAT(slots.plan(map, again, {}).rows, IsEmpty());
}

TEST(SpareSlots, WithoutXkbOnlyTheFirstGroupIsUsed) {
  const x11::SpareSlots slots(1);
  const std::vector<x11::Keysym> text = keysyms_of(U"αβγδε");
  const x11::SlotPlan plan = slots.plan(layout(), text, {});
  // Two keycodes, two levels: four slots.
  EXPECT_EQ(plan.covered, 4U);
  for (const auto& [keycode, row] : plan.rows)
    EXPECT_THAT(std::vector<x11::Keysym>(row.begin() + 2, row.end()), ::testing::Each(0U)) << int(keycode);
}

TEST(SpareSlots, WhatTheServerFillsInIsTypedFromWhereItIs) {
  x11::SpareSlots slots(4);
  const std::vector<x11::Keysym> alpha = keysyms_of(U"α");
  const x11::SlotPlan plan = slots.plan(layout(), alpha, {});
  x11::KeyboardMap map = write(layout(), plan);
  // The server puts the capital on the Shift level of a lone small letter.
  map.keysyms[(14 - 10) * map.per_keycode + 1] = x11::char_keysym(U'Α');
  slots.written(plan, map);
  const std::vector<x11::Keysym> capital = keysyms_of(U"Α");
  EXPECT_THAT(slots.plan(map, capital, {}).rows, IsEmpty());
  EXPECT_EQ(slots.find(map, x11::char_keysym(U'Α')), (Stroke{.keycode = 14, .shift = true}));
}

TEST(SpareSlots, TheCoreMapsCopyOfAOneGroupKeyIsNoSlot) {
  x11::SpareSlots slots(4);
  const std::vector<x11::Keysym> first = keysyms_of(U"αβ");
  const x11::SlotPlan written = slots.plan(layout(), first, {});
  x11::KeyboardMap map = write(layout(), written);
  // As the server shows a key of one group: its first group again as the second.
  for (const x11::Keycode keycode : {14, 15}) {
    const std::size_t at = (keycode - 10) * map.per_keycode;
    map.keysyms[at + 2] = map.keysyms[at];
    map.keysyms[at + 3] = map.keysyms[at + 1];
  }
  slots.written(written, map);
  const std::vector<x11::Keysym> more = keysyms_of(U"γδεζ");
  const x11::SlotPlan plan = slots.plan(map, more, {});
  const std::vector<x11::Keysym> k = keysyms_of(U"αβγδεζ");
  // The first group of 15, then the second group of 14 and 15; never the third while the second is free.
  EXPECT_THAT(plan.rows, ElementsAre(std::pair<x11::Keycode, x11::SlotRow>{14, {k[0], k[1], k[4], k[5]}},
                                     std::pair<x11::Keycode, x11::SlotRow>{15, {k[2], k[3]}}));
}

// Taken slots go least recently struck first, and only once every window that received strokes on them
// has shown that it read them: until then a plan covers no more than the others allow, and names the
// window it waits for.
TEST(SpareSlots, TakenSlotsGoLeastRecentlyStruckFirstOnceRead) {
  // One spare keycode without XKB: two slots, é and € written, é struck first and € next, both into the
  // same window.
  const x11::KeyboardMap spare_only{.min_keycode = 10, .per_keycode = 2, .keysyms = {'a', 'A', 0, 0}};
  const x11::Keysym e = x11::char_keysym(U'é');
  const x11::Keysym euro = x11::char_keysym(U'€');
  const x11::Keysym alpha = x11::char_keysym(U'α');
  struct Case {
    const char* what;
    std::u32string text;
    std::uint64_t read_up_to;  // the strokes the window has shown it read (é is 1, € is 2)
    bool counted_read;         // the plan counts the window as having read everything
    std::size_t covered;
    x11::SlotRow row;
    std::optional<x11::Receiver> blocked_by{};
  };
  const Case cases[] = {
      {"the least recently struck goes", U"α", 2, false, 1, {alpha, euro}},
      {"not one the text types", U"é€α", 2, false, 2, {e, euro}},
      {"not one the text types later, while another can go", U"αé", 2, false, 2, {e, alpha}},
      {"of those typed later, the one typed last", U"αé€", 2, false, 2, {e, alpha}},
      {"none read: none goes", U"aα", 0, false, 1, {e, euro}, kWindow},
      {"é read: é goes", U"αa", 1, false, 2, {alpha, euro}},
      {"é read, but the text types it", U"éα", 1, false, 1, {e, euro}, kWindow},
      {"é read and € not: € stays", U"éαβ", 1, false, 1, {e, euro}, kWindow},
      {"an answer awaited counts as read when the plan asks", U"αa", 0, true, 2, {alpha, euro}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::SpareSlots slots(1);
    const std::vector<x11::Keysym> first = {e, euro};
    const x11::SlotPlan written = slots.plan(spare_only, first, {});
    const x11::KeyboardMap map = write(spare_only, written);
    slots.written(written, map);
    slots.struck(*slots.find(map, e), kWindow, 1);
    slots.struck(*slots.find(map, euro), kWindow, 2);
    EXPECT_EQ(slots.capacity(map, {}), 2U);
    EXPECT_EQ(slots.unread(), (std::map<x11::Receiver, std::uint64_t>{{kWindow, 2}}));
    slots.read(kWindow, c.read_up_to);

    const std::vector<x11::Keysym> text = keysyms_of(c.text);
    const x11::SlotPlan plan = slots.plan(
        map, text, {}, [&](x11::Receiver receiver) { return c.counted_read && receiver == kWindow; });
    EXPECT_EQ(plan.covered, c.covered);
    EXPECT_EQ(plan.blocked_by, c.blocked_by);
    const x11::SlotRow expected = c.row;
    if (expected == x11::SlotRow{e, euro}) {
      EXPECT_THAT(plan.rows, IsEmpty());
    } else {
      EXPECT_THAT(plan.rows, ElementsAre(std::pair<x11::Keycode, x11::SlotRow>{11, expected}));
    }
  }
}

// A text typed again, or a text that shares characters with what the slots hold, goes as far as the
// slots reach, as it did the first time: a slot whose character the text needs only later than the slots
// reach is no reason to stop.
TEST(SpareSlots, ATextTypedAgainGoesAsFarAsTheSlotsReach) {
  std::u32string cjk;
  for (char32_t c = 0x4e00; c < 0x4e00 + 600; ++c)
    cjk += c;
  const std::u32string first = cjk.substr(0, 300);
  struct Case {
    const char* what;
    std::vector<std::u32string> texts;
    // How much of what is left each call types, text after text.
    std::vector<std::size_t> calls;
  };
  const Case cases[] = {
      {"the same text twice", {first, first}, {152, 148, 152, 148}},
      {"the same text three times", {first, first, first}, {152, 148, 152, 148, 152, 148}},
      {"its second half, then all of it", {first.substr(150), first}, {150, 152, 148}},
      {"a different text after it", {first, cjk.substr(300)}, {152, 148, 152, 148}},
      {"the first text backwards",
       {first, std::u32string(first.rbegin(), first.rend())},
       {152, 148, 152, 148}},
      {"one character of it, then 200 new ones",
       {first, first.substr(0, 1) + cjk.substr(300, 200)},
       {152, 148, 152, 49}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::SpareSlots slots(4);
    x11::KeyboardMap map = wide_layout(30, 19);
    std::vector<std::size_t> calls;
    std::uint64_t serial = 0;
    for (const std::u32string& text : c.texts) {
      const std::vector<x11::Keysym> keysyms = keysyms_of(text);
      for (std::size_t at = 0; at < keysyms.size() && calls.size() < 20;) {
        const std::span<const x11::Keysym> rest = std::span(keysyms).subspan(at);
        const x11::SlotPlan plan = slots.plan(map, rest, {});
        EXPECT_EQ(plan.blocked_by, std::nullopt);
        if (plan.covered == 0) break;
        map = write(map, plan);
        slots.written(plan, map);
        ++serial;
        for (std::size_t i = 0; i < plan.covered; ++i) {
          const std::optional<Stroke> stroke = slots.find(map, rest[i]);
          ASSERT_TRUE(stroke) << i;
          ASSERT_EQ(read(map, *stroke), rest[i]);
          slots.struck(*stroke, kWindow, serial);
        }
        // The window reads everything before the next call.
        slots.read(kWindow, serial);
        calls.push_back(plan.covered);
        at += plan.covered;
      }
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// A slot never struck goes first; one whose strokes went to no window (the focus was nowhere) or to a
// window that is gone needs no answer.
TEST(SpareSlots, SlotsNobodyCanStillReadGoWithoutAnAnswer) {
  const x11::KeyboardMap spare_only{.min_keycode = 10, .per_keycode = 2, .keysyms = {'a', 'A', 0, 0}};
  const x11::Keysym e = x11::char_keysym(U'é');
  const x11::Keysym euro = x11::char_keysym(U'€');
  const x11::Keysym alpha = x11::char_keysym(U'α');
  const std::vector<x11::Keysym> first = {e, euro};
  const std::vector<x11::Keysym> text = keysyms_of(U"α");
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the window is gone" : "no window");
    x11::SpareSlots slots(1);
    const x11::SlotPlan written = slots.plan(spare_only, first, {});
    const x11::KeyboardMap map = write(spare_only, written);
    slots.written(written, map);
    slots.struck(*slots.find(map, e), kWindow, 1);
    // Never struck yet: € goes first.
    EXPECT_THAT(slots.plan(map, text, {}).rows,
                ElementsAre(std::pair<x11::Keycode, x11::SlotRow>{11, {e, alpha}}));
    slots.struck(*slots.find(map, euro), gone ? kWindow : 0, 2);
    if (gone) slots.read(kWindow, std::numeric_limits<std::uint64_t>::max());
    const x11::SlotPlan plan = slots.plan(map, text, {});
    EXPECT_EQ(plan.covered, 1U);
    EXPECT_THAT(plan.rows, ElementsAre(std::pair<x11::Keycode, x11::SlotRow>{
                               11, {gone ? alpha : e, gone ? euro : alpha}}));
    EXPECT_EQ(slots.rows(/*read_only=*/true).empty(), !gone);
  }
}

// The rows of a run that ended are taken over as they stand, with the windows that may still read them:
// their characters are typed where they are, and a slot goes to another character only once those
// windows have answered (any answer to this run counts: it was asked after the ended run's strokes).
TEST(SpareSlots, RowsOfAnEndedRunKeepTheirCharactersUntilTheirWindowsRead) {
  x11::SpareSlots before(1);
  const std::vector<x11::Keysym> first = keysyms_of(U"é€");
  const x11::SlotPlan written = before.plan(layout(), first, {});
  const x11::KeyboardMap map = write(layout(), written);
  before.written(written, map);
  before.struck(*before.find(map, x11::char_keysym(U'é')), 9, 5);
  const std::vector<x11::RecordedRow> recorded = before.recorded();
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0].keycode, 14);
  EXPECT_THAT(recorded[0].unread, ElementsAre(9U));

  x11::SpareSlots slots(1);
  // A row that no longer holds what was recorded is another program's now; so is a foreign one.
  x11::RecordedRow changed = recorded[0];
  changed.keysyms[0] = 'q';
  EXPECT_FALSE(slots.adopt(changed, map));
  slots.set_foreign({14});
  EXPECT_FALSE(slots.adopt(recorded[0], map));
  slots.set_foreign({});
  ASSERT_TRUE(slots.adopt(recorded[0], map));
  EXPECT_FALSE(slots.adopt(recorded[0], map));
  EXPECT_EQ(slots.recorded(), recorded);
  EXPECT_EQ(slots.find(map, x11::char_keysym(U'€')), (Stroke{.keycode = 14, .shift = true}));

  // 15 is free; then 14's slots wait for window 9.
  const std::vector<x11::Keysym> text = keysyms_of(U"αβγ");
  const x11::SlotPlan plan = slots.plan(map, text, {});
  EXPECT_EQ(plan.covered, 2U);
  EXPECT_EQ(plan.blocked_by, 9U);
  slots.read(9, 1);
  EXPECT_EQ(slots.plan(map, text, {}).covered, 3U);
}

TEST(SpareSlots, HeldKeysRowsAndRowsChangedByOthersAreLeftAlone) {
  x11::SpareSlots slots(4);
  // é and € on 14, α on 15.
  const std::vector<x11::Keysym> first = keysyms_of(U"é€α");
  const x11::SlotPlan written = slots.plan(layout(), first, {});
  x11::KeyboardMap map = write(layout(), written);
  slots.written(written, map);

  // é is held on keycode 14: β goes to 15, and é is still found where it is.
  const std::vector<x11::Keysym> beta = keysyms_of(U"βé");
  const x11::Keycode pinned[] = {14};
  const x11::SlotPlan plan = slots.plan(map, beta, pinned);
  EXPECT_EQ(plan.covered, 2U);
  ASSERT_EQ(plan.rows.size(), 1U);
  EXPECT_EQ(plan.rows[0].first, 15);

  // Another client puts a keysym of its own on 14: the row is not ours any more.
  map.keysyms[(14 - 10) * map.per_keycode] = 'z';
  slots.reconcile(map);
  EXPECT_THAT(slots.rows(), ElementsAre(15));
  EXPECT_EQ(slots.find(map, x11::char_keysym(U'é')), std::nullopt);
  EXPECT_EQ(slots.find(map, 'z'), (Stroke{.keycode = 14}));
}

// Keycodes whose rows another running typist holds are neither typed on nor written.
TEST(SpareSlots, AnotherRunsRowsAreLeftAlone) {
  x11::SpareSlots slots(4);
  x11::KeyboardMap map = layout();
  map.keysyms[(15 - 10) * map.per_keycode] = x11::char_keysym(U'α');
  EXPECT_EQ(slots.find(map, x11::char_keysym(U'α')), (Stroke{.keycode = 15}));
  slots.set_foreign({14, 15});
  EXPECT_EQ(slots.find(map, x11::char_keysym(U'α')), std::nullopt);
  const std::vector<x11::Keysym> text = keysyms_of(U"é");
  EXPECT_EQ(slots.plan(map, text, {}).covered, 0U);
  EXPECT_EQ(slots.capacity(map, {}), 0U);
}

TEST(SpareSlots, NoSpareKeycodeCoversNothingOffTheLayout) {
  const x11::KeyboardMap full{.min_keycode = 10, .per_keycode = 2, .keysyms = {'a', 'A'}};
  const x11::SpareSlots slots(4);
  const std::vector<x11::Keysym> text = keysyms_of(U"aé");
  EXPECT_EQ(slots.plan(full, text, {}).covered, 1U);
  const std::vector<x11::Keysym> off = keysyms_of(U"é");
  EXPECT_EQ(slots.plan(full, off, {}).covered, 0U);
}

// Types texts part by part as the typist does, into a window that reads `lag` parts behind and shows it
// has read each part once it has, and then reads every stroke the way a client that lags behind does:
// against any state of the map written after the stroke and before the window showed it had read it.
// Each must read as the character it typed. A window that never shows anything gets as many characters
// as there are slots, and no more.
TEST(SpareSlots, AStrokeReadsAsItsCharacterUntilItsWindowHasReadIt) {
  std::u32string greek_and_cyrillic;
  for (char32_t c = U'α'; c <= U'ω'; ++c)
    if (c != U'ς') greek_and_cyrillic += c;
  for (char32_t c = U'Α'; c <= U'Ω'; ++c)
    if (c != 0x3a2) greek_and_cyrillic += c;
  for (char32_t c = U'а'; c <= U'я'; ++c)
    greek_and_cyrillic += c;
  for (char32_t c = U'А'; c <= U'Я'; ++c)
    greek_and_cyrillic += c;
  std::u32string cjk;
  for (char32_t c = 0x4e00; c < 0x4e00 + 300; ++c)
    cjk += c;
  std::u32string mixed;
  for (int i = 0; i < 40; ++i)
    mixed += U"ab日é€αβ日γ€x" + std::u32string(1, static_cast<char32_t>(0x4e00 + i % 7));
  struct Case {
    const char* what;
    std::u32string text;
    std::size_t spares;
    std::uint8_t groups;
    std::optional<std::size_t> lag;  // parts; none: the window never shows it has read anything
    bool fits;                       // no slot is ever given to another character
  };
  const Case cases[] = {
      {"Greek and Cyrillic on 19 spares", greek_and_cyrillic + greek_and_cyrillic, 19, 4, 3, true},
      {"the same without XKB", greek_and_cyrillic, 19, 1, 3, false},
      {"300 ideographs", cjk + cjk, 19, 4, 2, false},
      {"300 ideographs read at once", cjk + cjk, 19, 4, 0, false},
      {"a small mix on one spare", mixed, 1, 4, 1, false},
      {"a small mix on one spare without XKB", mixed, 1, 1, 1, false},
      {"300 ideographs into a window that never answers", cjk, 19, 4, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::SpareSlots slots(c.groups);
    x11::KeyboardMap map = wide_layout(30, c.spares);
    const std::vector<x11::Keysym> text = keysyms_of(c.text);
    // Each state of the map, with the number of the part before which it was written.
    std::vector<std::pair<std::uint64_t, x11::KeyboardMap>> versions{{0, map}};
    struct Struck {
      Stroke stroke;
      x11::Keysym keysym;
      std::uint64_t part;
    };
    std::vector<Struck> strokes;
    // The part before which the window showed it had read each part.
    std::map<std::uint64_t, std::uint64_t> read_before;
    bool rewrote = false;
    std::uint64_t part = 1;
    std::size_t at = 0;
    for (; at < text.size(); ++part) {
      if (c.lag && part > *c.lag + 1) {
        const std::uint64_t read = part - 1 - *c.lag;
        slots.read(kWindow, read);
        for (std::uint64_t p = 1; p <= read; ++p)
          read_before.try_emplace(p, part);
      }
      // Parts of at most 24 characters, as the computer tool sends them.
      const std::span<const x11::Keysym> chunk =
          std::span(text).subspan(at, std::min<std::size_t>(24, text.size() - at));
      const x11::SlotPlan plan = slots.plan(map, chunk, {});
      if (plan.covered == 0) {
        ASSERT_EQ(plan.blocked_by, kWindow);
        if (!c.lag) break;
        // The typist waits until the window has read what it was sent.
        ASSERT_FALSE(read_before.contains(part - 1)) << "no room even with everything read";
        slots.read(kWindow, part - 1);
        for (std::uint64_t p = 1; p < part; ++p)
          read_before.try_emplace(p, part);
        continue;
      }
      if (!plan.rows.empty()) {
        for (const auto& [keycode, row] : plan.rows) {
          for (std::size_t column = 0; column < row.size(); ++column) {
            const x11::Keysym before = map.at(keycode, column);
            rewrote |= before != 0 && before != row[column];
          }
        }
        map = write(map, plan);
        slots.written(plan, map);
        versions.emplace_back(part, map);
      }
      for (std::size_t i = 0; i < plan.covered; ++i) {
        const std::optional<Stroke> stroke = slots.find(map, chunk[i]);
        ASSERT_TRUE(stroke) << i;
        strokes.push_back({*stroke, chunk[i], part});
        slots.struck(*stroke, kWindow, part);
      }
      at += plan.covered;
    }
    for (const Struck& s : strokes) {
      const auto proof = read_before.find(s.part);
      for (const auto& [written, version] : versions) {
        if (written < s.part || (proof != read_before.end() && written >= proof->second)) continue;
        ASSERT_EQ(read(version, s.stroke), s.keysym) << "stroke of part " << s.part;
      }
    }
    EXPECT_EQ(rewrote, !c.fits);
    if (!c.lag) {
      EXPECT_EQ(at, slots.capacity(map, {}));
      EXPECT_LT(at, text.size());
    } else {
      EXPECT_EQ(at, text.size());
    }
  }
}

}  // namespace
