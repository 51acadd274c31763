/*
 * Runs the combo parser, the label functions and key equality over tables of input and expected
 * output. For parsing that succeeds, the resulting keys are turned into one line of text and
 * compared with the table, so a failure shows both sides readably; for parsing that fails, the
 * exact error message is compared. Each table loop names the current input in a trace, since the
 * assertions share one source line.
 */
#include "computer-use/keys.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "testing/matchers.h"

namespace {

namespace cu = tolvar::computer_use;
using cu::Key;
using cu::KeyKind;
using tolvar::testing::HasError;

// A combo written out with the case of its characters: "Ctrl 'a' F5".
std::string spelled(const cu::KeyCombo& combo) {
  // Char keys are spelled from their raw character because key_label turns them into upper case:
  // 't' and 'T' would both read T, and the cases about lowering capitals could not fail. Other
  // keys go through key_label, so a wrong label there also fails the parser test.
  std::string out;
  for (const Key& key : combo) {
    if (!out.empty()) out += ' ';
    if (key.kind == KeyKind::Char) {
      out += '\'';
      tolvar::base::text::append_utf8(out, key.character);
      out += '\'';
    } else {
      out += cu::key_label(key);
    }
  }
  return out;
}

TEST(ParseKeyCombo, ReadsNamesCharactersFunctionKeysAndThePlusSign) {
  struct Case {
    std::string_view text;
    std::string_view keys;
  };
  // The aliases expect the label of the key they stand for, so "prior+next" must come back as
  // PageUp PageDown. Leading zeros do not count against a function key's number: "f000000000009"
  // is F9.
  const Case cases[] = {
      {"ctrl+shift+t", "Ctrl Shift 't'"},
      {"  Ctrl +  Shift\t+ t ", "Ctrl Shift 't'"},
      {"CONTROL-L", "Ctrl"},
      {"Control_L", "Ctrl"},
      {"ctl+ctrl_r+control_r", "Ctrl Ctrl Ctrl"},  // repeats stay
      {"Page-Down", "PageDown"},
      {"prior+next", "PageUp PageDown"},
      {"Return", "Enter"},
      {"KP_Enter", "Enter"},
      {"BackSpace", "Backspace"},
      {"esc", "Esc"},
      {"meta+option", "Alt Alt"},
      {"win+cmd+command+logo+super_l", "Super Super Super Super Super"},
      {"ArrowUp+arrow_down+kp_left+right", "\u2191 \u2193 \u2190 \u2192"},
      {"caps_lock+sys_req+print_screen", "CapsLock PrintScreen PrintScreen"},
      {"ins+del+kp_delete+home+kp_end+space", "Insert Delete Delete Home End Space"},
      {"tab", "Tab"},
      {"period+dot+comma+slash+backslash+semicolon", "'.' '.' ',' '/' '\\' ';'"},
      {"quote+apostrophe+grave+backtick+bracketleft+bracketright", "''' ''' '`' '`' '[' ']'"},
      {"plus+minus+equal+equals", "'+' '-' '=' '='"},
      {"F12", "F12"},
      {"f12", "F12"},
      {"f01", "F1"},
      {"f24", "F24"},
      {"f000000000009", "F9"},
      {"f", "'f'"},  // one character is always that character
      {"1", "'1'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
      {"T", "'T'"},  // no modifier: the character as written
      {"shift+A", "Shift 'a'"},
      {"ctrl+T", "Ctrl 't'"},
      {"\xC3\x89+ctrl", "'\xC3\x89' Ctrl"},  // only ASCII capitals are lowered
      {"a+b+c+d+e+f", "'a' 'b' 'c' 'd' 'e' 'f'"},
      // The plus sign as a key: alone, or written last as "++".
      {"+", "'+'"},
      {" + ", "'+'"},
      {"ctrl++", "Ctrl '+'"},
      {"ctrl+shift++", "Ctrl Shift '+'"},
      {"ctrl+plus", "Ctrl '+'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto combo = cu::parse_key_combo(c.text);
    // Reading the value of a failed result is undefined, so a failure here ends the whole test and
    // later cases do not run.
    ASSERT_TRUE(combo.has_value()) << combo.error();
    EXPECT_EQ(spelled(*combo), c.keys);
  }
}

TEST(ParseKeyCombo, RefusesWhatIsNoCombo) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Messages quote the combo after trimming but otherwise as written, inner blanks and capitals
  // included: "Ctrl + Fn Lock" keeps its spaces and "F-1" its dash. The ideographic space U+3000
  // is trimmed like a blank.
  const Case cases[] = {
      {"", "empty key combo"},
      {" \t\u3000", "empty key combo"},
      {"++", "invalid key combo `++`"},
      {"ctrl+", "invalid key combo `ctrl+`"},
      {" ctrl+ + ", "invalid key combo `ctrl+ +`"},  // no "++" at the end: an empty piece
      {"a++b", "invalid key combo `a++b`"},
      {"+++", "invalid key combo `+++`"},
      {"ctrl+hyper", "unknown key `hyper` in `ctrl+hyper`"},
      {"Ctrl + Fn Lock", "unknown key `Fn Lock` in `Ctrl + Fn Lock`"},
      {"f0", "unknown key `f0` in `f0`"},
      {"f25", "unknown key `f25` in `f25`"},
      {"f300", "unknown key `f300` in `f300`"},
      {"F-1", "unknown key `F-1` in `F-1`"},
      {"numlock", "unknown key `numlock` in `numlock`"},
      {"kp_1", "unknown key `kp_1` in `kp_1`"},
      {"c v", "unknown key `c v` in `c v`"},
      {"ctrl+c v", "unknown key `c v` in `ctrl+c v`"},
      {"a+b+c+d+e+f+g", "too many keys in `a+b+c+d+e+f+g`"},
      // Every piece is read before the count is checked.
      {"a+b+c+d+e+f+bogus", "unknown key `bogus` in `a+b+c+d+e+f+bogus`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(cu::parse_key_combo(c.text), HasError(std::string(c.error)));
  }
}

TEST(ComboText, JoinsTheLabels) {
  struct Case {
    cu::KeyCombo combo;
    std::string_view text;
  };
  // Labels can be longer than the character they come from ("ß" becomes "SS"), and a "+" key looks
  // just like the joiner, so the text is for display.
  const Case cases[] = {
      {{Key{KeyKind::Ctrl}, Key{KeyKind::Shift}, Key::function(5), Key::of_char(U'\u00DF')},
       "Ctrl+Shift+F5+SS"},
      {{Key{KeyKind::Escape}, Key{KeyKind::Up}, Key{KeyKind::Left}}, "Esc+\u2191+\u2190"},
      {{Key{KeyKind::Super}, Key::of_char(U't')}, "Super+T"},
      {{Key::of_char(U'+')}, "+"},
      {{Key{KeyKind::PageUp}, Key::function(24)}, "PageUp+F24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cu::combo_text(c.combo), c.text);
  }
}

TEST(Key, EqualityComparesNumbersAndCharacters) {
  EXPECT_EQ(Key::function(3), Key::function(3));
  EXPECT_NE(Key::function(3), Key::function(4));
  // Both keys have the label "A", yet they differ, because equality looks at the stored character.
  EXPECT_NE(Key::of_char(U'a'), Key::of_char(U'A'));
  EXPECT_TRUE(Key{KeyKind::Super}.is_modifier());
  EXPECT_FALSE(Key::of_char(U'a').is_modifier());
}

}  // namespace
