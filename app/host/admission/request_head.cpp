#include "app/host/admission/request_head.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/http/request.h"
#include "base/text/case.h"

namespace tolvar::app::host {

namespace {

// The headers that come once at most: those the admission judges a request by, and those the server
// reads its body by.
constexpr std::array<std::string_view, 8> kOnce = {"Host",
                                                   "Origin",
                                                   "Authorization",
                                                   "Content-Type",
                                                   "Content-Length",
                                                   "Transfer-Encoding",
                                                   "X-Reply-Channel",
                                                   "X-Event-Stream"};

// Where `name` stands in kOnce; a name that is not there does not compile.
consteval std::size_t once_index(std::string_view name) {
  const auto found = std::ranges::find(kOnce, name);
  if (found == kOnce.end()) throw "not a header that comes once";
  return static_cast<std::size_t>(found - kOnce.begin());
}
constexpr std::size_t kContentLength = once_index("Content-Length");
constexpr std::size_t kTransferEncoding = once_index("Transfer-Encoding");

constexpr std::string_view kMalformedLine = "a header line is not well formed";

// A character of a header's value: visible ones, the bytes past ASCII, space and tab; no CR, LF, NUL
// or other control character.
bool value_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

std::string_view trimmed(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!g_ascii_isdigit(c)) return false;
  return true;
}

}  // namespace

std::string two_way_reading(std::string_view head) {
  std::array<std::size_t, kOnce.size()> seen{};
  std::string_view transfer_encoding;
  std::string_view content_length;
  bool request_line = true;
  std::size_t at = 0;
  while (true) {
    // Each line ends in CR LF: a line feed alone ends a line for libsoup, not for every reader.
    const std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos || end == at || head[end - 1] != '\r')
      return std::string(request_line ? "the request line is not well formed" : kMalformedLine);
    const std::string_view line = head.substr(at, end - 1 - at);
    at = end + 1;
    if (request_line) {
      request_line = false;
      if (line.empty() || !std::ranges::all_of(line, [](char c) { return value_char(c) && c != '\t'; }))
        return "the request line is not well formed";
      continue;
    }
    if (line.empty()) break;
    // No blank before the colon, nor a line that folds onto the one before.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::string(kMalformedLine);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (!std::ranges::all_of(name, base::http::is_token_char) || !std::ranges::all_of(value, value_char))
      return std::string(kMalformedLine);
    for (std::size_t i = 0; i < kOnce.size(); ++i) {
      if (!base::text::equals_ignore_ascii_case(name, kOnce[i])) continue;
      ++seen[i];
      if (i == kContentLength) content_length = trimmed(value);
      if (i == kTransferEncoding) transfer_encoding = trimmed(value);
    }
  }
  for (std::size_t i = 0; i < kOnce.size(); ++i)
    if (seen[i] > 1) return fmt::format("{} comes more than once", kOnce[i]);
  if (seen[kContentLength] > 0 && !all_digits(content_length)) return "Content-Length is not a number";
  if (seen[kTransferEncoding] > 0) {
    if (seen[kContentLength] > 0) return "Transfer-Encoding comes beside Content-Length";
    if (!base::text::equals_ignore_ascii_case(transfer_encoding, "chunked"))
      return "Transfer-Encoding is not chunked";
  }
  return {};
}

std::optional<Refusal> framing_refusal(std::string_view head) {
  // libsoup hands its parser the head without the empty line that ends it.
  std::string_view lines = head;
  if (lines.ends_with("\n")) lines.remove_suffix(lines.ends_with("\r\n") ? 2 : 1);
  if (lines.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const std::unique_ptr<SoupMessageHeaders, decltype(&soup_message_headers_unref)> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST), &soup_message_headers_unref);
  // Neither the method nor the target is asked for: libsoup's parser copies them only when asked.
  const guint parsed = soup_headers_parse_request(lines.data(), static_cast<int>(lines.size()), headers.get(),
                                                  nullptr, nullptr, nullptr);
  if (!SOUP_STATUS_IS_SUCCESSFUL(parsed) ||
      soup_message_headers_get_encoding(headers.get()) != SOUP_ENCODING_UNRECOGNIZED)
    return std::nullopt;
  if (soup_message_headers_get_list(headers.get(), "Transfer-Encoding") != nullptr)
    return Refusal{.status = SOUP_STATUS_NOT_IMPLEMENTED,
                   .text = "request refused: the body's Transfer-Encoding is not one the bridge reads"};
  return Refusal{.status = SOUP_STATUS_BAD_REQUEST,
                 .text = "request refused: Content-Length is not a number"};
}

std::string_view request_method(std::string_view head) {
  // libsoup passes over empty lines before the request line.
  const std::size_t start = std::min(head.find_first_not_of("\r\n"), head.size());
  const std::string_view line = head.substr(start);
  return line.substr(0, std::min(line.find_first_of(" \r\n"), line.size()));
}

std::string unclear_head(const RecordedHead* recorded) {
  if (recorded == nullptr || !recorded->complete()) return "the head was not read";
  return two_way_reading(recorded->bytes());
}

std::optional<RequestTarget> request_target(SoupServerMessage* message) {
  GUri* uri = soup_server_message_get_uri(message);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr) return std::nullopt;
  return RequestTarget{.host = g_uri_get_host(uri), .port = g_uri_get_port(uri)};
}

}  // namespace tolvar::app::host
