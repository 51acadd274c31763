/*
 * Turns text such as `ctrl+shift+t` into a list of keys, and keys back into display text. Parsing
 * trims the input, splits it at the plus signs and reads each piece either as a single character
 * or as a name from a table, with function keys worked out from their number. The first bad piece
 * ends it with an error that quotes the combo. Labels take the other direction through a second
 * table indexed by key kind, so that table has to follow the order of the enum.
 */
#include "computer-use/keys.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace tolvar::computer_use {
namespace {

namespace text = tolvar::base::text;

// Names are compared with normalised input, so an entry with a capital letter or a "-" would never
// match.
struct KeyName {
  std::string_view name;
  Key key;
};

// Names after normalisation (ASCII lower case, "-" as "_"). Besides our own names, those of X11 keysyms
// ("Return", "Prior", "BackSpace", "Control_L") and of browsers ("ArrowUp") work, since models know them.
constexpr KeyName kNames[] = {
    {"ctl", {KeyKind::Ctrl}},
    {"ctrl", {KeyKind::Ctrl}},
    {"ctrl_l", {KeyKind::Ctrl}},
    {"ctrl_r", {KeyKind::Ctrl}},
    {"control", {KeyKind::Ctrl}},
    {"control_l", {KeyKind::Ctrl}},
    {"control_r", {KeyKind::Ctrl}},
    {"shift", {KeyKind::Shift}},
    {"shift_l", {KeyKind::Shift}},
    {"shift_r", {KeyKind::Shift}},
    // "meta" and "option" are Alt; the logo key is Super.
    {"alt", {KeyKind::Alt}},
    {"alt_l", {KeyKind::Alt}},
    {"alt_r", {KeyKind::Alt}},
    {"meta", {KeyKind::Alt}},
    {"meta_l", {KeyKind::Alt}},
    {"meta_r", {KeyKind::Alt}},
    {"option", {KeyKind::Alt}},
    {"super", {KeyKind::Super}},
    {"super_l", {KeyKind::Super}},
    {"super_r", {KeyKind::Super}},
    {"win", {KeyKind::Super}},
    {"windows", {KeyKind::Super}},
    {"cmd", {KeyKind::Super}},
    {"command", {KeyKind::Super}},
    {"logo", {KeyKind::Super}},
    {"enter", {KeyKind::Enter}},
    {"return", {KeyKind::Enter}},
    {"kp_enter", {KeyKind::Enter}},
    {"tab", {KeyKind::Tab}},
    {"esc", {KeyKind::Escape}},
    {"escape", {KeyKind::Escape}},
    {"backspace", {KeyKind::Backspace}},
    {"back_space", {KeyKind::Backspace}},
    {"del", {KeyKind::Delete}},
    {"delete", {KeyKind::Delete}},
    {"kp_delete", {KeyKind::Delete}},
    {"ins", {KeyKind::Insert}},
    {"insert", {KeyKind::Insert}},
    {"home", {KeyKind::Home}},
    {"kp_home", {KeyKind::Home}},
    {"end", {KeyKind::End}},
    {"kp_end", {KeyKind::End}},
    {"pgup", {KeyKind::PageUp}},
    {"pageup", {KeyKind::PageUp}},
    {"page_up", {KeyKind::PageUp}},
    {"prior", {KeyKind::PageUp}},
    {"pgdn", {KeyKind::PageDown}},
    {"pagedown", {KeyKind::PageDown}},
    {"page_down", {KeyKind::PageDown}},
    {"next", {KeyKind::PageDown}},
    {"up", {KeyKind::Up}},
    {"kp_up", {KeyKind::Up}},
    {"arrowup", {KeyKind::Up}},
    {"arrow_up", {KeyKind::Up}},
    {"down", {KeyKind::Down}},
    {"kp_down", {KeyKind::Down}},
    {"arrowdown", {KeyKind::Down}},
    {"arrow_down", {KeyKind::Down}},
    {"left", {KeyKind::Left}},
    {"kp_left", {KeyKind::Left}},
    {"arrowleft", {KeyKind::Left}},
    {"arrow_left", {KeyKind::Left}},
    {"right", {KeyKind::Right}},
    {"kp_right", {KeyKind::Right}},
    {"arrowright", {KeyKind::Right}},
    {"arrow_right", {KeyKind::Right}},
    {"space", {KeyKind::Space}},
    {"capslock", {KeyKind::CapsLock}},
    {"caps_lock", {KeyKind::CapsLock}},
    {"print", {KeyKind::PrintScreen}},
    {"printscreen", {KeyKind::PrintScreen}},
    {"print_screen", {KeyKind::PrintScreen}},
    {"sys_req", {KeyKind::PrintScreen}},
    {"dot", Key::of_char(U'.')},
    {"period", Key::of_char(U'.')},
    {"plus", Key::of_char(U'+')},
    {"minus", Key::of_char(U'-')},
    {"equal", Key::of_char(U'=')},
    {"equals", Key::of_char(U'=')},
    {"comma", Key::of_char(U',')},
    {"slash", Key::of_char(U'/')},
    {"quote", Key::of_char(U'\'')},
    {"apostrophe", Key::of_char(U'\'')},
    {"grave", Key::of_char(U'`')},
    {"backtick", Key::of_char(U'`')},
    {"backslash", Key::of_char(U'\\')},
    {"semicolon", Key::of_char(U';')},
    {"bracketleft", Key::of_char(U'[')},
    {"bracketright", Key::of_char(U']')},
};

// The labels of the kinds before F, in the order of KeyKind.
constexpr std::string_view kLabels[] = {
    "Ctrl",      "Shift",  "Alt",    "Super",  "Enter", "Tab",      "Esc",
    "Backspace", "Delete", "Insert", "Home",   "End",   "PageUp",   "PageDown",
    "\u2191",    "\u2193", "\u2190", "\u2192", "Space", "CapsLock", "PrintScreen",
};
// Catches a kind added before F without a label, but not two labels in the wrong order.
static_assert(std::size(kLabels) == static_cast<std::size_t>(KeyKind::F));

// The number of a function key written after its "f": decimal digits of a u8 with an optional "+" in
// front (leading zeros allowed), 1 to 24.
std::optional<std::uint8_t> function_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits can't overflow `value`. Leading zeros do
    // no harm: "007" gives 7.
    if (value > 255) return std::nullopt;
  }
  // "f24" passes, while "f0" and "f25" are refused and end up as unknown keys.
  if (value < 1 || value > 24) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<Key> named_key(std::string_view piece) {
  std::string name = text::to_lower_ascii(piece);
  // Lets "Page-Down" match `page_down`. It also turns "F-5" into "f_5", which is refused because
  // "_" is not a digit.
  std::replace(name.begin(), name.end(), '-', '_');
  for (const KeyName& entry : kNames) {
    if (entry.name == name) return entry.key;
  }
  // No name in the table starts with "f", so what gets here with one is a function key or unknown:
  // "foo" fails on its "oo".
  if (!name.starts_with('f')) return std::nullopt;
  const std::optional<std::uint8_t> n = function_number(std::string_view(name).substr(1));
  if (!n) return std::nullopt;
  return Key::function(*n);
}

// The trimmed pieces between the plus signs, with a trailing "++" read as the key "+".
std::vector<std::string_view> combo_pieces(std::string_view trimmed) {
  // Splitting a lone "+" would give two empty pieces, and it doesn't end with "++", so it needs a
  // case of its own.
  if (trimmed == "+") return {"+"};
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = trimmed.find('+', start);
    // At the last piece `plus` is npos; the count is then larger than what is left, and substr
    // cuts it at the end. After a trailing "+" `start` equals the size, which substr accepts and
    // answers with an empty piece.
    pieces.push_back(text::trim_white_space(trimmed.substr(start, plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // "ctrl++" splits into "ctrl", "" and "", and becomes "ctrl" and "+". A bare "++" splits into
  // three empty pieces, keeps one of them and is refused by the caller.
  if (trimmed.ends_with("++")) {
    // The split left two empty pieces after the last key; together they stand for the key "+".
    pieces.resize(pieces.size() - 2);
    pieces.push_back("+");
  }
  return pieces;
}

}  // namespace

std::expected<KeyCombo, std::string> parse_key_combo(std::string_view raw) {
  const std::string_view trimmed = text::trim_white_space(raw);
  if (trimmed.empty()) return std::unexpected("empty key combo");
  KeyCombo combo;
  for (std::string_view piece : combo_pieces(trimmed)) {
    // An empty piece means a plus sign with no key on one side, as in "ctrl+" or "+a".
    if (piece.empty()) return std::unexpected(fmt::format("invalid key combo `{}`", trimmed));
    // Tried before the names, so "f" is the letter and not a function key without a number. The
    // character keeps its case here.
    if (const std::optional<char32_t> c = text::single_scalar(piece)) {
      combo.push_back(Key::of_char(*c));
      continue;
    }
    const std::optional<Key> key = named_key(piece);
    if (!key) return std::unexpected(fmt::format("unknown key `{}` in `{}`", piece, trimmed));
    combo.push_back(*key);
  }
  // Checked after all pieces are read, so an unknown key in an overlong combo is reported as
  // unknown. A combo of exactly kMaxComboKeys passes.
  if (combo.size() > kMaxComboKeys) return std::unexpected(fmt::format("too many keys in `{}`", trimmed));
  // With a modifier held, a capital letter means its key, not a shifted character: ctrl+T is ctrl+t.
  if (std::any_of(combo.begin(), combo.end(), [](const Key& k) { return k.is_modifier(); })) {
    for (Key& key : combo) {
      if (key.kind == KeyKind::Char && key.character >= U'A' && key.character <= U'Z')
        key.character = key.character - U'A' + U'a';
    }
  }
  return combo;
}

// F and Char are handled first because kLabels has no entry for them. Characters are shown in
// upper case, so the key `a` reads "A".
std::string key_label(const Key& key) {
  if (key.kind == KeyKind::F) return fmt::format("F{}", key.number);
  if (key.kind == KeyKind::Char) {
    std::string character;
    text::append_utf8(character, key.character);
    return text::to_upper_unicode(character);
  }
  return std::string(kLabels[static_cast<std::size_t>(key.kind)]);
}

// Meant for display, not for parsing back: the label of the Up key is an arrow character, which
// parse_key_combo would read as a character key. An empty combo gives an empty string, and
// "ctrl+t" reads "Ctrl+T".
std::string combo_text(const KeyCombo& combo) {
  std::string out;
  for (std::size_t i = 0; i < combo.size(); ++i) {
    if (i > 0) out += '+';
    out += key_label(combo[i]);
  }
  return out;
}

}  // namespace tolvar::computer_use
