#include "computer-use/x11/spare_slots.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::base::runtime::MonoTime;
using x11::Stroke;

constexpr seconds kRest{2};
const MonoTime kStart = MonoTime{} + seconds(100);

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
  const x11::SpareSlots slots(4, kRest);
  const std::vector<x11::Keysym> text = keysyms_of(U"aB+\n");
  const x11::SlotPlan plan = slots.plan(layout(), text, {});
  EXPECT_THAT(plan.rows, IsEmpty());
  EXPECT_EQ(plan.covered, 4U);
  EXPECT_EQ(slots.find(layout(), 'B'), (Stroke{.keycode = 11, .shift = true}));
  EXPECT_EQ(slots.find(layout(), 0xff0d), (Stroke{.keycode = 13}));
}

TEST(SpareSlots, FreeSlotsGoGroupByGroupThenKeycodeThenLevel) {
  x11::SpareSlots slots(4, kRest);
  const std::vector<x11::Keysym> text = keysyms_of(U"éa€αβγ");
  const x11::SlotPlan plan = slots.plan(layout(), text, {});
  EXPECT_EQ(plan.covered, 6U);
  EXPECT_EQ(plan.not_before, MonoTime{});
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
  const x11::SpareSlots slots(1, kRest);
  const std::vector<x11::Keysym> text = keysyms_of(U"αβγδε");
  const x11::SlotPlan plan = slots.plan(layout(), text, {});
  // Two keycodes, two levels: four slots.
  EXPECT_EQ(plan.covered, 4U);
  for (const auto& [keycode, row] : plan.rows)
    EXPECT_THAT(std::vector<x11::Keysym>(row.begin() + 2, row.end()), ::testing::Each(0U)) << int(keycode);
}

TEST(SpareSlots, WhatTheServerFillsInIsTypedFromWhereItIs) {
  x11::SpareSlots slots(4, kRest);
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
  x11::SpareSlots slots(4, kRest);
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

// Taken slots go least recently struck first, once they have rested. A plan that may not wait (one with
// `rested_by`) gives away only slots that have rested by then, and covers no more than they allow.
TEST(SpareSlots, TakenSlotsGoLeastRecentlyStruckFirstAfterTheirRest) {
  // One spare keycode without XKB: two slots, é and € written, é struck at 100 s and € at 101 s.
  const x11::KeyboardMap spare_only{.min_keycode = 10, .per_keycode = 2, .keysyms = {'a', 'A', 0, 0}};
  const x11::Keysym e = x11::char_keysym(U'é');
  const x11::Keysym euro = x11::char_keysym(U'€');
  const x11::Keysym alpha = x11::char_keysym(U'α');
  struct Case {
    const char* what;
    std::u32string text;
    std::size_t covered;
    x11::SlotRow row;
    MonoTime not_before;
    std::optional<MonoTime> rested_by{};
  };
  const Case cases[] = {
      {"the least recently struck goes", U"α", 1, {alpha, euro}, kStart + kRest},
      {"not one the text types", U"é€α", 2, {e, euro}, MonoTime{}},
      {"not one the text types later, while another can go",
       U"αé",
       2,
       {e, alpha},
       kStart + seconds(1) + kRest},
      {"one typed later rather than none at the start", U"αé€", 1, {alpha, euro}, kStart + kRest},
      {"without waiting: none has rested", U"aα", 1, {e, euro}, MonoTime{}, kStart + seconds(1)},
      {"without waiting: é has rested", U"αa", 2, {alpha, euro}, kStart + kRest, kStart + kRest},
      {"without waiting: é has rested, but the text types it",
       U"éα",
       1,
       {e, euro},
       MonoTime{},
       kStart + kRest},
      {"without waiting: both have rested",
       U"éα",
       2,
       {e, alpha},
       kStart + seconds(1) + kRest,
       kStart + seconds(1) + kRest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::SpareSlots slots(1, kRest);
    const std::vector<x11::Keysym> first = {e, euro};
    const x11::SlotPlan written = slots.plan(spare_only, first, {});
    const x11::KeyboardMap map = write(spare_only, written);
    slots.written(written, map);
    slots.struck(*slots.find(map, e), kStart);
    slots.struck(*slots.find(map, euro), kStart + seconds(1));
    EXPECT_EQ(slots.capacity(map, {}), 2U);
    EXPECT_EQ(slots.last_struck(), kStart + seconds(1));

    const std::vector<x11::Keysym> text = keysyms_of(c.text);
    const x11::SlotPlan plan = slots.plan(map, text, {}, c.rested_by);
    EXPECT_EQ(plan.covered, c.covered);
    EXPECT_EQ(plan.not_before, c.not_before);
    const x11::SlotRow expected = c.row;
    if (expected == x11::SlotRow{e, euro}) {
      EXPECT_THAT(plan.rows, IsEmpty());
    } else {
      EXPECT_THAT(plan.rows, ElementsAre(std::pair<x11::Keycode, x11::SlotRow>{11, expected}));
    }
  }
}

TEST(SpareSlots, ASlotNeverStruckGoesFirstAndWithoutRest) {
  const x11::KeyboardMap spare_only{.min_keycode = 10, .per_keycode = 2, .keysyms = {'a', 'A', 0, 0}};
  x11::SpareSlots slots(1, kRest);
  const std::vector<x11::Keysym> first = keysyms_of(U"é€");
  const x11::SlotPlan written = slots.plan(spare_only, first, {});
  const x11::KeyboardMap map = write(spare_only, written);
  slots.written(written, map);
  slots.struck(*slots.find(map, x11::char_keysym(U'é')), kStart);
  const std::vector<x11::Keysym> text = keysyms_of(U"α");
  const x11::SlotPlan plan = slots.plan(map, text, {});
  EXPECT_EQ(plan.not_before, MonoTime{});
  EXPECT_THAT(plan.rows, ElementsAre(std::pair<x11::Keycode, x11::SlotRow>{
                             11, {x11::char_keysym(U'é'), x11::char_keysym(U'α')}}));
}

TEST(SpareSlots, HeldKeysRowsAndRowsChangedByOthersAreLeftAlone) {
  x11::SpareSlots slots(4, kRest);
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

TEST(SpareSlots, NoSpareKeycodeCoversNothingOffTheLayout) {
  const x11::KeyboardMap full{.min_keycode = 10, .per_keycode = 2, .keysyms = {'a', 'A'}};
  const x11::SpareSlots slots(4, kRest);
  const std::vector<x11::Keysym> text = keysyms_of(U"aé");
  EXPECT_EQ(slots.plan(full, text, {}).covered, 1U);
  const std::vector<x11::Keysym> off = keysyms_of(U"é");
  EXPECT_EQ(slots.plan(full, off, {}).covered, 0U);
}

// Types texts part by part as the typist does and then reads every stroke the way a client that lags
// behind does: against any later state of the map that was written less than the rest after the stroke
// (the text's characters all fit: against every later state). Each must read as the character it typed.
TEST(SpareSlots, AStrokeReadsAsItsCharacterUntilItsSlotHasRested) {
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
    bool fits;  // no slot is ever given to another character
  };
  const Case cases[] = {
      {"Greek and Cyrillic on 19 spares", greek_and_cyrillic + greek_and_cyrillic, 19, 4, true},
      {"the same without XKB", greek_and_cyrillic, 19, 1, false},
      {"300 ideographs", cjk + cjk, 19, 4, false},
      {"a small mix on one spare", mixed, 1, 4, false},
      {"a small mix on one spare without XKB", mixed, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::SpareSlots slots(c.groups, kRest);
    x11::KeyboardMap map = wide_layout(30, c.spares);
    const std::vector<x11::Keysym> text = keysyms_of(c.text);
    struct Version {
      MonoTime written;
      x11::KeyboardMap map;
    };
    std::vector<Version> versions{{MonoTime{}, map}};
    struct Struck {
      Stroke stroke;
      x11::Keysym keysym;
      MonoTime at;
    };
    std::vector<Struck> strokes;
    MonoTime now = kStart;
    bool rewrote = false;
    for (std::size_t at = 0; at < text.size();) {
      // Parts of at most 24 characters, as the computer tool sends them.
      const std::span<const x11::Keysym> part =
          std::span(text).subspan(at, std::min<std::size_t>(24, text.size() - at));
      const x11::SlotPlan plan = slots.plan(map, part, {});
      ASSERT_GT(plan.covered, 0U);
      if (!plan.rows.empty()) {
        now = std::max(now, plan.not_before);
        for (const auto& [keycode, row] : plan.rows) {
          for (std::size_t column = 0; column < row.size(); ++column) {
            const x11::Keysym before = map.at(keycode, column);
            rewrote |= before != 0 && before != row[column];
          }
        }
        map = write(map, plan);
        slots.written(plan, map);
        versions.push_back({now, map});
      }
      for (std::size_t i = 0; i < plan.covered; ++i) {
        const std::optional<Stroke> stroke = slots.find(map, part[i]);
        ASSERT_TRUE(stroke) << i;
        strokes.push_back({*stroke, part[i], now});
        slots.struck(*stroke, now);
      }
      at += plan.covered;
      now += milliseconds(10);
    }
    for (const Struck& s : strokes) {
      for (const Version& version : versions) {
        if (version.written < s.at || version.written >= s.at + kRest) continue;
        ASSERT_EQ(read(version.map, s.stroke), s.keysym) << "stroke at " << (s.at - kStart).count();
      }
      if (c.fits) {
        ASSERT_EQ(read(map, s.stroke), s.keysym);
      }
    }
    EXPECT_EQ(rewrote, !c.fits);
  }
}

}  // namespace
