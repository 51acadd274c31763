/*
 * Encodes text for one piece of a URL in a single pass over its bytes; the piece decides which
 * punctuation passes through.
 */
#include "base/http/percent_encoding.h"

namespace tolvar::base::http {
namespace {

bool is_alphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool stays(unsigned char c, UrlPiece piece) {
  if (is_alphanumeric(c) || c == '-' || c == '.' || c == '_') return true;
  return piece == UrlPiece::PathSegment ? c == '~' : c == '*';
}

}  // namespace

std::string percent_encode(std::string_view text, UrlPiece piece) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that 0xC3 shifts to 12 and picks 'C'; a negative char would index before kHex.
  for (unsigned char c : text) {
    if (stays(c, piece)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && piece == UrlPiece::FormValue) {
      // Stays unambiguous because a literal '+' is encoded as "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace tolvar::base::http
