#pragma once
// Percent-encoding of texts that go into a URL, so that whatever a text holds it stays one piece of the
// URL: a "/", "?", "#" or "%" in a path segment or a query value cannot start another part.

#include <string>
#include <string_view>

namespace tolvar::base::http {

enum class UrlPiece {
  /// One path segment: ASCII letters, digits and "-._~" stay, every other byte becomes "%XX".
  PathSegment,
  /// A value of application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space
  /// becomes "+", every other byte "%XX".
  FormValue,
};

/// `text` encoded as `piece`, byte by byte, with upper-case hexadecimal digits.
[[nodiscard]] std::string percent_encode(std::string_view text, UrlPiece piece);

}  // namespace tolvar::base::http
