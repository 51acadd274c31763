#pragma once
// The emergency-stop shortcut as the user writes it: modifiers first, then exactly one key, joined by
// "+" ("Ctrl+Alt+Shift+X"). There is one reading of it for the whole program: saving the settings
// checks a text with it whether or not there is a display, and the desktop's key grab takes what it
// reads, so a text is refused or accepted the same way in every mode.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvar::app {

/// Modifier bits of a Shortcut.
enum ShortcutModifier : std::uint8_t {
  kShortcutCtrl = 1,
  kShortcutAlt = 2,
  kShortcutShift = 4,
  kShortcutSuper = 8,
};

struct Shortcut {
  /// ShortcutModifier bits.
  std::uint8_t modifiers = 0;
  /// The key as an X keysym, which the key grab uses as it is (for letters, the lower-case one).
  std::uint32_t keysym = 0;

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

/// Reads a shortcut text, trimmed of white space first. Names are matched without regard to case;
/// modifiers are Ctrl (Control, CmdOrCtrl, CommandOrControl), Alt (Option), Shift and Super (Meta,
/// Cmd, Command); the key is a letter, a digit, F1 to F24 or a named key (Space, Enter, Escape, Up,
/// PageDown, Minus, …). Fails with "invalid shortcut `{}`: {}", quoting the text as received (before
/// trimming), with one reason: "empty shortcut", "empty part in `{}`", "no key in `{}`", "`{}` is not
/// a modifier" (a key before the last part), "modifier `{}` given twice", "unknown key `{}`".
[[nodiscard]] std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

/// The shortcut written the program's way: its modifiers in the order Ctrl, Alt, Shift, Super, then
/// the key ("Ctrl+Alt+Shift+X", "Super+F12", "Ctrl+PageDown"); parse_shortcut reads it back.
[[nodiscard]] std::string shortcut_text(const Shortcut& shortcut);

}  // namespace tolvar::app
