/*
 * Pins the mapping between keys, characters and X11 keysyms in both directions. Keys and
 * characters become keysyms through key_keysym and char_keysym, and keysym_char turns a keysym
 * back into the character it types, or into none. The first two tests walk tables under a trace
 * per row, since a failing row would otherwise show only the shared line of the check; the last
 * one checks single keysyms.
 */
#include "computer-use/x11/keysyms.h"

#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using tolvar::computer_use::Key;
using tolvar::computer_use::KeyKind;

TEST(KeyKeysym, NamesTheLeftKeyOfEachPairAndTheFunctionKeys) {
  struct Case {
    Key key;
    x11::Keysym keysym;
  };
  // The function numbers 0 and 99 are both expected to give F24's keysym, 0xffbe + 23 = 0xffd5.
  // '€' (U+20AC) lies beyond Latin-1, so its keysym is 0x01000000 + 0x20ac.
  const Case cases[] = {
      {{KeyKind::Ctrl}, 0xffe3},     {{KeyKind::Shift}, 0xffe1}, {{KeyKind::Alt}, 0xffe9},
      {{KeyKind::Super}, 0xffeb},    {{KeyKind::Enter}, 0xff0d}, {{KeyKind::PageUp}, 0xff55},
      {{KeyKind::PageDown}, 0xff56}, {{KeyKind::Space}, 0x20},   {{KeyKind::PrintScreen}, 0xff61},
      {{KeyKind::CapsLock}, 0xffe5}, {Key::function(1), 0xffbe}, {Key::function(23), 0xffd4},
      {Key::function(24), 0xffd5},   {Key::function(0), 0xffd5}, {Key::function(99), 0xffd5},
      {Key::of_char(U'a'), 'a'},     {Key::of_char(U'é'), 0xe9}, {Key::of_char(U'€'), 0x010020ac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.key.kind) * 1000 + c.key.number);
    EXPECT_EQ(x11::key_keysym(c.key), c.keysym);
  }
}

TEST(CharKeysym, RoundTripsThroughKeysymChar) {
  struct Case {
    char32_t c;
    x11::Keysym keysym;
    char32_t back;
  };
  // `back` differs from `c` for '\r' alone: both line ends share the keysym 0xff0d, which reads
  // back as '\n'.
  const Case cases[] = {
      {U'A', 0x41, U'A'},
      {U'~', 0x7e, U'~'},
      {U'\u00a0', 0xa0, U'\u00a0'},
      {U'ÿ', 0xff, U'ÿ'},
      {U'\u0100', 0x01000100, U'\u0100'},
      {U'日', 0x010065e5, U'日'},
      {U'😀', 0x0101f600, U'😀'},
      {U'\n', 0xff0d, U'\n'},
      {U'\r', 0xff0d, U'\n'},
      {U'\t', 0xff09, U'\t'},
      {U'\b', 0xff08, U'\b'},
      {U'\x1b', 0xff1b, U'\x1b'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(x11::char_keysym(c.c), c.keysym);
    EXPECT_EQ(x11::keysym_char(c.keysym), c.back);
  }
}

TEST(KeysymChar, TypesNothingForModifiersAndFunctionKeysButReadsTheKeypad) {
  EXPECT_EQ(x11::keysym_char(0xffe1), std::nullopt);  // Shift_L
  EXPECT_EQ(x11::keysym_char(0xffbe), std::nullopt);  // F1
  EXPECT_EQ(x11::keysym_char(0), std::nullopt);
  EXPECT_EQ(x11::keysym_char(0xffb7), U'7');              // KP_7
  EXPECT_EQ(x11::keysym_char(0xff8d), U'\n');             // KP_Enter
  EXPECT_EQ(x11::keysym_char(0x01000041), std::nullopt);  // not a keysym: Latin-1 has its own
}

}  // namespace
