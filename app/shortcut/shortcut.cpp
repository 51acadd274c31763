/*
 * Turns a shortcut written as text, such as "Ctrl+Shift+A", into modifier bits and an X11 keysym,
 * and back into one fixed spelling. Reading trims the text, splits it at the plus signs and looks
 * the parts up in two name tables without regard to ASCII case. Writing uses the same tables from
 * the front, so their order decides which alias appears: "shift+control+a" is written back as
 * "Ctrl+Shift+A".
 */
#include "app/shortcut/shortcut.h"

#include <X11/keysym.h>

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/white_space.h"

namespace tolvar::app {
namespace {

struct NamedModifier {
  std::string_view name;
  std::uint8_t bit;
};

// The first name of each bit is the one shortcut_text writes.
constexpr std::array kModifierNames{
    NamedModifier{"Ctrl", kShortcutCtrl},      NamedModifier{"Control", kShortcutCtrl},
    NamedModifier{"CmdOrCtrl", kShortcutCtrl}, NamedModifier{"CommandOrControl", kShortcutCtrl},
    NamedModifier{"Alt", kShortcutAlt},        NamedModifier{"Option", kShortcutAlt},
    NamedModifier{"Shift", kShortcutShift},    NamedModifier{"Super", kShortcutSuper},
    NamedModifier{"Meta", kShortcutSuper},     NamedModifier{"Cmd", kShortcutSuper},
    NamedModifier{"Command", kShortcutSuper},
};

struct NamedKey {
  std::string_view name;
  std::uint32_t keysym;
};

// The first name of each keysym is the one shortcut_text writes.
constexpr std::array kKeyNames{
    NamedKey{"Space", XK_space},
    NamedKey{"Enter", XK_Return},
    NamedKey{"Return", XK_Return},
    NamedKey{"Tab", XK_Tab},
    NamedKey{"Escape", XK_Escape},
    NamedKey{"Esc", XK_Escape},
    NamedKey{"Backspace", XK_BackSpace},
    NamedKey{"Delete", XK_Delete},
    NamedKey{"Del", XK_Delete},
    NamedKey{"Insert", XK_Insert},
    NamedKey{"Home", XK_Home},
    NamedKey{"End", XK_End},
    NamedKey{"PageUp", XK_Prior},
    NamedKey{"PageDown", XK_Next},
    NamedKey{"Up", XK_Up},
    NamedKey{"Down", XK_Down},
    NamedKey{"Left", XK_Left},
    NamedKey{"Right", XK_Right},
    NamedKey{"ArrowUp", XK_Up},
    NamedKey{"ArrowDown", XK_Down},
    NamedKey{"ArrowLeft", XK_Left},
    NamedKey{"ArrowRight", XK_Right},
    NamedKey{"Minus", XK_minus},
    NamedKey{"Equal", XK_equal},
    NamedKey{"Comma", XK_comma},
    NamedKey{"Period", XK_period},
    NamedKey{"Slash", XK_slash},
    NamedKey{"Backslash", XK_backslash},
    NamedKey{"Semicolon", XK_semicolon},
    NamedKey{"Quote", XK_apostrophe},
    NamedKey{"Backquote", XK_grave},
    NamedKey{"BracketLeft", XK_bracketleft},
    NamedKey{"BracketRight", XK_bracketright},
    NamedKey{"PrintScreen", XK_Print},
    NamedKey{"Pause", XK_Pause},
};

std::optional<std::uint8_t> modifier_bit(std::string_view part) {
  for (const NamedModifier& m : kModifierNames) {
    if (base::text::equals_ignore_ascii_case(part, m.name)) return m.bit;
  }
  return std::nullopt;
}

// Expects a part that is not empty; read_parts has refused empty ones by then.
std::optional<std::uint32_t> key_sym(std::string_view part) {
  if (part.size() == 1) {
    // X11 keysyms of ASCII letters and digits equal their character codes. Letters are lowered
    // first, so "A" and "a" both give the keysym of the unshifted key.
    const char c = base::text::to_lower_ascii(part[0]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  for (const NamedKey& k : kKeyNames) {
    if (base::text::equals_ignore_ascii_case(part, k.name)) return k.keysym;
  }
  // F1 … F24, without leading zeros.
  if (part.size() <= 3 && (part[0] == 'f' || part[0] == 'F') && part[1] != '0') {
    // The size-1 case has returned above, so one or two characters follow the F. For "F12" the
    // number goes from 1 to 12 and the result is XK_F1 + 11, as the function keysyms are
    // consecutive; "F25" falls through as unknown.
    int number = 0;
    for (char c : part.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24) return XK_F1 + static_cast<std::uint32_t>(number - 1);
  }
  return std::nullopt;
}

std::expected<Shortcut, std::string> read_parts(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty shortcut"));
  std::vector<std::string_view> parts;
  // A plus at the end still yields a last, empty part: "Ctrl+" becomes "Ctrl" and "", which is
  // refused below. For the same reason the plus key cannot be written as "+".
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return std::unexpected(fmt::format("empty part in `{}`", text));
    const bool last = i + 1 == parts.size();
    // Modifiers are tried before keys, so a text that ends in one, like "Ctrl+Alt", is reported as
    // having no key.
    if (const auto bit = modifier_bit(part)) {
      if (last) return std::unexpected(fmt::format("no key in `{}`", text));
      // Compares bits, not names, so "Ctrl+Control+A" counts as a repeat too.
      if ((shortcut.modifiers & *bit) != 0)
        return std::unexpected(fmt::format("modifier `{}` given twice", part));
      shortcut.modifiers |= *bit;
      continue;
    }
    // Everything before the last part must be a modifier, so "A+B" fails on `A`. A lone key such
    // as "F5" passes with no modifiers.
    if (!last) return std::unexpected(fmt::format("`{}` is not a modifier", part));
    const auto sym = key_sym(part);
    if (!sym) return std::unexpected(fmt::format("unknown key `{}`", part));
    shortcut.keysym = *sym;
  }
  return shortcut;
}

// Letters are stored in lower case and shown in upper case. The hexadecimal form is only for
// keysyms that key_sym does not produce.
std::string key_name(std::uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z') return std::string(1, static_cast<char>(keysym - 'a' + 'A'));
  if (keysym >= '0' && keysym <= '9') return std::string(1, static_cast<char>(keysym));
  if (keysym >= XK_F1 && keysym <= XK_F24) return fmt::format("F{}", keysym - XK_F1 + 1);
  for (const NamedKey& k : kKeyNames) {
    if (k.keysym == keysym) return std::string(k.name);
  }
  return fmt::format("0x{:x}", keysym);
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  auto shortcut = read_parts(base::text::trim_white_space(text));
  // The outer message quotes the text as it was given, the inner one the trimmed text.
  if (!shortcut) return std::unexpected(fmt::format("invalid shortcut `{}`: {}", text, shortcut.error()));
  return *shortcut;
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  // This list fixes the order of the modifiers in the text, whatever order they were typed in.
  for (const std::uint8_t bit : {kShortcutCtrl, kShortcutAlt, kShortcutShift, kShortcutSuper}) {
    if ((shortcut.modifiers & bit) == 0) continue;
    for (const NamedModifier& m : kModifierNames) {
      if (m.bit != bit) continue;
      text += m.name;
      text += '+';
      // Stops at the first name of the bit; without it each alias would be added, as in
      // "Ctrl+Control+".
      break;
    }
  }
  return text + key_name(shortcut.keysym);
}

}  // namespace tolvar::app
