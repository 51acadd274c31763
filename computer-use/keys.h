#pragma once
// The keys of the computer tool: the vocabulary a model names keys in, the combo syntax
// ("ctrl+shift+t"), and the short labels under which keys are shown to the user.
//
// The parser is pure and case-tolerant; the desktop backend turns each Key into a platform key when an
// action presses it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::computer_use {

/// The kind of a key. Ctrl, Shift, Alt and Super are the modifiers; F carries a number and Char a
/// character.
enum class KeyKind : std::uint8_t {
  Ctrl,
  Shift,
  Alt,
  Super,
  Enter,
  Tab,
  Escape,
  Backspace,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  Up,
  Down,
  Left,
  Right,
  Space,
  CapsLock,
  PrintScreen,
  F,
  Char,
};

/// One key. Build F and Char keys with Key::function and Key::of_char, so the fields a kind does not
/// use stay 0 and equality (kind plus number or character) is plain member-wise equality.
struct Key {
  KeyKind kind = KeyKind::Enter;
  /// For F: the function-key number, 1..=24.
  std::uint8_t number = 0;
  /// For Char: the character, one Unicode scalar value, in the case in which it was written.
  char32_t character = 0;

  static constexpr Key function(std::uint8_t n) { return Key{.kind = KeyKind::F, .number = n}; }
  static constexpr Key of_char(char32_t c) { return Key{.kind = KeyKind::Char, .character = c}; }

  /// Ctrl, Shift, Alt or Super.
  [[nodiscard]] constexpr bool is_modifier() const {
    return kind == KeyKind::Ctrl || kind == KeyKind::Shift || kind == KeyKind::Alt || kind == KeyKind::Super;
  }

  bool operator==(const Key&) const = default;
};

/// Keys pressed together, in the order written: 1 to 6 of them; a repeated key stays repeated.
using KeyCombo = std::vector<Key>;

/// The most keys one combo may hold.
inline constexpr std::size_t kMaxComboKeys = 6;

/// Parses one combo text such as "ctrl+shift+t", "Page-Down", "ctrl++" (Ctrl and "+") or "f12".
///
/// The text is trimmed of Unicode white space and split at "+"; each piece, trimmed again, is a single
/// character (a Char key, as written) or a key name (ASCII case and "-" versus "_" ignored), or "f1" to
/// "f24". When the combo holds a modifier, an ASCII capital Char key becomes lower case (ctrl+T is Ctrl
/// with t; T alone stays T). Fails with one of, the quoted text being the trimmed one:
///   "empty key combo"; "invalid key combo `{}`" (an empty piece, as in "ctrl+" or "a++b");
///   "unknown key `{}` in `{}`" (piece, text); "too many keys in `{}`" (more than six, reported only
///   when every piece is a key).
[[nodiscard]] std::expected<KeyCombo, std::string> parse_key_combo(std::string_view text);

/// The key's label for the user: "Ctrl", "Esc", "↑", "F5", a character in Unicode upper case ("ß" gives
/// "SS").
[[nodiscard]] std::string key_label(const Key& key);

/// The labels of the combo's keys joined by "+": "Ctrl+Shift+T".
[[nodiscard]] std::string combo_text(const KeyCombo& combo);

}  // namespace tolvar::computer_use
