#pragma once
// What one HTTP request is made of, and the checks that refuse a request before anything is sent.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.h"

namespace tolvar::base::http {

enum class Method { Get, Post };

/// One header field as sent or received. Received values are the raw bytes after the colon with the
/// surrounding blanks removed; they may hold any byte but a line break.
struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

struct Request {
  Method method = Method::Get;
  /// An absolute http or https URL.
  std::string url{};
  /// Sent in this order after the ones libcurl adds (Host, Accept, Content-Length, User-Agent); one of
  /// these names replaces libcurl's own. A POST without a Content-Type is sent without one.
  std::vector<Header> headers{};
  /// The POST body, sent as it is; must be empty for a GET.
  std::string body{};
};

/// True for a character of an RFC 9110 token, the form of a header's name.
[[nodiscard]] bool is_token_char(char c);

/// The value of the first header called `name` (compared ASCII case-insensitively), if any.
std::optional<std::string_view> find_header(std::span<const Header> headers, std::string_view name);

/// Accepts a header that can travel as it is: a name that is a non-empty token and a value without a
/// line break or a NUL byte. Fails with HttpError::Kind::BadRequest saying which.
[[nodiscard]] std::expected<void, HttpError> check_header(const Header& header);

}  // namespace tolvar::base::http
