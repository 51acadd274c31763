/*
 * Turns keys, characters and whole texts into X11 keysyms and back, keeping no state. Named keys
 * map straight to constants, while a Char key and each typed character go through char_keysym, so
 * both paths agree on the keysym. keysym_char goes the other way and also folds keypad keys into
 * the characters they type.
 */
#include "computer-use/x11/keysyms.h"

#include "base/text/char_boundary.h"
#include "base/text/utf8.h"

namespace tolvar::computer_use::x11 {
namespace {

// From X11/keysymdef.h; spelled out so this file needs no X11 header.
constexpr Keysym kBackSpace = 0xff08;
constexpr Keysym kTab = 0xff09;
constexpr Keysym kReturn = 0xff0d;
constexpr Keysym kEscape = 0xff1b;
constexpr Keysym kDelete = 0xffff;
constexpr Keysym kHome = 0xff50;
constexpr Keysym kLeft = 0xff51;
constexpr Keysym kUp = 0xff52;
constexpr Keysym kRight = 0xff53;
constexpr Keysym kDown = 0xff54;
constexpr Keysym kPrior = 0xff55;
constexpr Keysym kNext = 0xff56;
constexpr Keysym kEnd = 0xff57;
constexpr Keysym kPrint = 0xff61;
constexpr Keysym kInsert = 0xff63;
constexpr Keysym kKpSpace = 0xff80;
constexpr Keysym kKpEnter = 0xff8d;
constexpr Keysym kKp0 = 0xffb0;
constexpr Keysym kKp9 = 0xffb9;
constexpr Keysym kF1 = 0xffbe;
constexpr Keysym kF24 = 0xffd5;
constexpr Keysym kControlL = 0xffe3;
constexpr Keysym kCapsLock = 0xffe5;
constexpr Keysym kAltL = 0xffe9;
constexpr Keysym kSuperL = 0xffeb;
constexpr Keysym kSpace = 0x0020;
constexpr Keysym kUnicodeBase = 0x01000000;

// The gaps are the control characters, U+0000..U+001F and U+007F..U+009F.
bool is_latin1_keysym(std::uint32_t c) {
  return (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff);
}

}  // namespace

Keysym key_keysym(const Key& key) {
  switch (key.kind) {
    case KeyKind::Ctrl:
      return kControlL;
    case KeyKind::Shift:
      return kShiftL;
    case KeyKind::Alt:
      return kAltL;
    case KeyKind::Super:
      return kSuperL;
    case KeyKind::Enter:
      return kReturn;
    case KeyKind::Tab:
      return kTab;
    case KeyKind::Escape:
      return kEscape;
    case KeyKind::Backspace:
      return kBackSpace;
    case KeyKind::Delete:
      return kDelete;
    case KeyKind::Insert:
      return kInsert;
    case KeyKind::Home:
      return kHome;
    case KeyKind::End:
      return kEnd;
    case KeyKind::PageUp:
      return kPrior;
    case KeyKind::PageDown:
      return kNext;
    case KeyKind::Up:
      return kUp;
    case KeyKind::Down:
      return kDown;
    case KeyKind::Left:
      return kLeft;
    case KeyKind::Right:
      return kRight;
    case KeyKind::Space:
      return kSpace;
    case KeyKind::CapsLock:
      return kCapsLock;
    case KeyKind::PrintScreen:
      return kPrint;
    case KeyKind::F:
      // The function keysyms are consecutive: F5 is 0xffbe + 4 = 0xffc2. Zero and numbers above 23
      // skip the sum, so it cannot run past the block.
      if (key.number >= 1 && key.number <= 23) return kF1 + key.number - 1;
      return kF24;
    case KeyKind::Char:
      break;
  }
  return char_keysym(key.character);
}

Keysym char_keysym(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return kReturn;
    case U'\t':
      return kTab;
    case U'\b':
      return kBackSpace;
    case U'\x1b':
      return kEscape;
    default:
      break;
  }
  // For example, U+00E9 stays 0xe9, while U+20AC becomes 0x010020ac.
  if (is_latin1_keysym(c)) return c;
  return kUnicodeBase + c;
}

std::vector<Keysym> text_keysyms(std::string_view text, CarriageReturns returns) {
  std::vector<Keysym> out;
  for (std::size_t at = 0; at < text.size();) {
    // Looking from at + 1 takes at least one byte each round, so malformed input cannot stall the
    // loop; a slice that is no single character becomes U+FFFD below.
    const std::size_t next = base::text::ceil_char_boundary(text, at + 1);
    const char32_t c = base::text::single_scalar(text.substr(at, next - at)).value_or(U'\uFFFD');
    // With Skip a CR LF pair gives one Return, with Type two; a lone CR under Skip gives nothing.
    if (c != U'\r' || returns == CarriageReturns::Type) out.push_back(char_keysym(c));
    at = next;
  }
  return out;
}

std::optional<char32_t> keysym_char(Keysym keysym) {
  switch (keysym) {
    case kReturn:
    case kKpEnter:
      return U'\n';
    case kTab:
      return U'\t';
    case kBackSpace:
      return U'\b';
    case kEscape:
      return U'\x1b';
    case kKpSpace:
      return U' ';
    default:
      break;
  }
  if (keysym >= kKp0 && keysym <= kKp9) return U'0' + (keysym - kKp0);
  if (is_latin1_keysym(keysym)) return keysym;
  // Starts at U+0100: 0x01000041 gives no character, though plain 0x41 gives A.
  if (keysym >= kUnicodeBase + 0x100 && keysym <= kUnicodeBase + 0x10ffff) return keysym - kUnicodeBase;
  return std::nullopt;
}

}  // namespace tolvar::computer_use::x11
