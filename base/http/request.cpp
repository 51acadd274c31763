/*
 * Finds headers by name and refuses those that cannot be sent unchanged. The check judges the name
 * before the value, so the later messages can quote the name unescaped.
 */
#include "base/http/request.h"

#include <fmt/format.h>

namespace tolvar::base::http {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The text with every byte that is not visible ASCII shown as '?', for error messages.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test,
    // otherwise by the second.
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return out;
}

}  // namespace

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string_view> find_header(std::span<const Header> headers, std::string_view name) {
  for (const Header& header : headers) {
    // The view points into the header's own string, so it must not outlive that header or a change
    // to its value.
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::expected<void, HttpError> check_header(const Header& header) {
  // The loop below would pass an empty name, having no character to refuse.
  bool name_ok = !header.name.empty();
  for (char c : header.name)
    name_ok = name_ok && is_token_char(c);
  if (!name_ok) {
    return std::unexpected(HttpError{HttpError::Kind::BadRequest,
                                     fmt::format("invalid header name `{}`", printable(header.name))});
  }
  // A line break would let the value start a header or a request of its own.
  if (header.value.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(HttpError{HttpError::Kind::BadRequest,
                                     fmt::format("value of header `{}` holds a line break", header.name)});
  }
  // Transfer::setup hands each header line to libcurl as a C string, which would end at the NUL
  // and lose the rest.
  if (header.value.find('\0') != std::string::npos) {
    return std::unexpected(HttpError{HttpError::Kind::BadRequest,
                                     fmt::format("value of header `{}` holds a NUL byte", header.name)});
  }
  return {};
}

}  // namespace tolvar::base::http
