/*
 * Checks the shortcut reader and writer against two tables, one of texts that must be accepted and
 * one of texts that must be refused. Accepted rows fix the modifier bits, the keysym and the text
 * written back, which is then read again to prove the round trip. Refused rows fix the whole error
 * message, so a change of wording fails here too.
 */
#include "app/shortcut/shortcut.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

namespace {

using tolvar::app::kShortcutAlt;
using tolvar::app::kShortcutCtrl;
using tolvar::app::kShortcutShift;
using tolvar::app::kShortcutSuper;
using tolvar::app::parse_shortcut;
using tolvar::app::shortcut_text;

TEST(ParseShortcut, ReadsModifiersThenOneKey) {
  struct Case {
    std::string_view text;
    std::uint8_t modifiers;
    std::uint32_t keysym;
    std::string_view written;  // shortcut_text of what was read
  };
  // Aliases, letter case and modifier order vanish in the written form: "meta+shift+f12" comes
  // back as "Shift+Super+F12" and "Ctrl+Return" as "Ctrl+Enter". A key with no modifier, such as
  // "Escape", is accepted with modifiers 0.
  const Case cases[] = {
      {"Ctrl+Alt+Shift+X", kShortcutCtrl | kShortcutAlt | kShortcutShift, XK_x, "Ctrl+Alt+Shift+X"},
      {"shift+alt+ctrl+x", kShortcutCtrl | kShortcutAlt | kShortcutShift, XK_x, "Ctrl+Alt+Shift+X"},
      {" \tCtrl+Alt+K\n", kShortcutCtrl | kShortcutAlt, XK_k, "Ctrl+Alt+K"},
      {"CommandOrControl+Q", kShortcutCtrl, XK_q, "Ctrl+Q"},
      {"Super+Space", kShortcutSuper, XK_space, "Super+Space"},
      {"meta+shift+f12", kShortcutShift | kShortcutSuper, XK_F12, "Shift+Super+F12"},
      {"Control+Option+F12", kShortcutCtrl | kShortcutAlt, XK_F12, "Ctrl+Alt+F12"},
      {"Ctrl+F1", kShortcutCtrl, XK_F1, "Ctrl+F1"},
      {"Alt+PageDown", kShortcutAlt, XK_Next, "Alt+PageDown"},
      {"Ctrl+Return", kShortcutCtrl, XK_Return, "Ctrl+Enter"},
      {"Ctrl+7", kShortcutCtrl, XK_7, "Ctrl+7"},
      {"Escape", 0, XK_Escape, "Escape"},
      {"F24", 0, XK_F24, "F24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->keysym, c.keysym);
    EXPECT_EQ(shortcut_text(*parsed), c.written);
    // The written form may differ from the text typed, but must read back to the same modifiers
    // and keysym.
    EXPECT_EQ(parse_shortcut(c.written), parsed);
  }
}

TEST(ParseShortcut, QuotesTheTextAndNamesTheFault) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The two quotations can differ: "Ctrl+Alt+ " is quoted first as received, then trimmed as
  // "Ctrl+Alt+". White space inside the text is kept, so "Ctrl+ X" looks for a key named " X".
  // Repeats are found by meaning, not spelling: "Control" after "Ctrl" counts as given twice.
  const Case cases[] = {
      {"", "invalid shortcut ``: empty shortcut"},
      {"  ", "invalid shortcut `  `: empty shortcut"},
      {"Ctrl++X", "invalid shortcut `Ctrl++X`: empty part in `Ctrl++X`"},
      {"Ctrl+Alt+ ", "invalid shortcut `Ctrl+Alt+ `: empty part in `Ctrl+Alt+`"},
      {"+X", "invalid shortcut `+X`: empty part in `+X`"},
      {"Ctrl+Alt", "invalid shortcut `Ctrl+Alt`: no key in `Ctrl+Alt`"},
      {"Shift", "invalid shortcut `Shift`: no key in `Shift`"},
      {"X+Ctrl", "invalid shortcut `X+Ctrl`: `X` is not a modifier"},
      {"Ctrl+X+Y", "invalid shortcut `Ctrl+X+Y`: `X` is not a modifier"},
      {"Ctrl+Ctrl+X", "invalid shortcut `Ctrl+Ctrl+X`: modifier `Ctrl` given twice"},
      {"Ctrl+Control+X", "invalid shortcut `Ctrl+Control+X`: modifier `Control` given twice"},
      {"Ctrl+Hyper+X", "invalid shortcut `Ctrl+Hyper+X`: `Hyper` is not a modifier"},
      {"Ctrl+Banana", "invalid shortcut `Ctrl+Banana`: unknown key `Banana`"},
      {"Ctrl+F25", "invalid shortcut `Ctrl+F25`: unknown key `F25`"},
      {"Ctrl+F0", "invalid shortcut `Ctrl+F0`: unknown key `F0`"},
      {"Ctrl+F01", "invalid shortcut `Ctrl+F01`: unknown key `F01`"},
      {"Ctrl+é", "invalid shortcut `Ctrl+é`: unknown key `é`"},
      {"Ctrl+ X", "invalid shortcut `Ctrl+ X`: unknown key ` X`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_shortcut(c.text);
    // Stops here on an accepted text, since error() may only be read when there is no value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
