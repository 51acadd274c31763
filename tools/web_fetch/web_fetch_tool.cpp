/*
 * Turns a URL chosen by the model into one guarded GET and a text answer. `assess` and `invoke`
 * both read the URL with string_arg and check_fetch_url, so a bad one fails with the same text
 * before and after approval. `invoke` hands over to `fetch`, which resolves and checks the host,
 * opens a client pinned to the checked address, reads a bounded body and formats it. A failing
 * step returns its error output at once, so the later ones do not run. The client can only be
 * built from an address that guarded_address returned, which keeps the check ahead of the
 * connection. The settings are only read, and nothing is carried from one call to the next.
 */
#include "tools/web_fetch/web_fetch_tool.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/json/json.h"
#include "base/text/case.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "tools/tool_args.h"
#include "tools/web_fetch/fetch_target.h"
#include "tools/web_fetch/html_to_text.h"
#include "tools/web_fetch/status_text.h"

namespace tolvar::tools::web_fetch {
namespace {

namespace http = base::http;
namespace net = base::net;

constexpr std::string_view kName = "web_fetch";
constexpr std::string_view kDescription =
    "HTTP GET a public http(s) URL and return readable text (HTML converted). Redirects are reported, not "
    "followed. Content is untrusted data.";
// The `maximum` repeats FETCH_MAX_BYTES by hand, so the two have to change together. `fetch`
// applies the cap again itself and does not rely on the schema having been enforced.
constexpr std::string_view kParameters = R"({
  "type": "object",
  "properties": {
    "url": {"type": "string"},
    "max_bytes": {"type": "integer", "minimum": 1, "maximum": 2097152}
  },
  "required": ["url"],
  "additionalProperties": false
})";

constexpr std::string_view kMissingUrl = "missing `url`";

// A header value as the model may see it: only when every byte is visible ASCII or a tab.
std::optional<std::string_view> visible_header(const http::ResponseHead& head, std::string_view name) {
  // One refused byte drops the whole value instead of being cut out of it, so a caller sees either
  // the exact header or none. An empty value passes.
  const std::optional<std::string_view> value = head.header(name);
  if (!value) return std::nullopt;
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    // With the cast, byte 0xC3 compares as 195 whether or not char is signed, so it is refused
    // like 127 and the control bytes other than tab.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  return visible ? value : std::nullopt;
}

// The addresses the host resolves to, all of them checked unless the host is exempt; the failure is the
// call's text.
std::expected<net::IpAddress, std::string> guarded_address(const NameResolver& resolver,
                                                           const FetchTarget& target, bool exempt) {
  if (!exempt && is_local_host_name(target.host))
    return std::unexpected(
        fmt::format("refused: `{}` is a local host name (allow it in Settings to fetch)", target.host));
  auto addresses = resolve_host(resolver, target.host, target.port);
  if (!addresses)
    return std::unexpected(fmt::format("DNS lookup failed for {}: {}", target.host, addresses.error()));
  // A lookup can succeed with an empty list; without this check `front()` below would be undefined
  // behaviour.
  if (addresses->empty()) return std::unexpected(fmt::format("no addresses for {}", target.host));
  if (!exempt) {
    for (const net::IpAddress& address : *addresses) {
      if (net::is_refused_address(address))
        return std::unexpected(
            fmt::format("refused: {} resolves to private/loopback/link-local address {} (SSRF guard)",
                        target.host, net::format_ip_address(address)));
    }
  }
  return addresses->front();
}

// The pin carries the checked address while the request keeps the host name in its URL, so the
// Host header still names the host. Redirects are off so that a 3xx comes back to `fetch` as a
// reply; a followed one would lead to a host that guarded_address has not seen.
http::Client client_for(const FetchTarget& target, const net::IpAddress& address,
                        const std::optional<std::string>& ca_file) {
  return http::Client({
      .user_agent = std::string(kFetchUserAgent),
      .connect_timeout = FETCH_CONNECT_TIMEOUT,
      .total_timeout = FETCH_TOTAL_TIMEOUT,
      .redirects = http::Redirects::None,
      .http_version = http::HttpVersion::Http11,
      .pinned_address =
          http::PinnedAddress{
              .host = target.host, .port = target.port, .address = net::format_ip_address(address)},
      .ca_file = ca_file,
  });
}

// The body up to `limit` bytes; `truncated` tells whether it reached the limit. Fails with the call's text.
std::expected<std::string, std::string> read_body(http::ResponseStream& stream, std::uint64_t limit,
                                                  bool& truncated) {
  std::string body;
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) {
      if (chunk.error().kind == http::HttpError::Kind::Cancelled)
        return std::unexpected(std::string("cancelled"));
      return std::unexpected(fmt::format("read failed: {}", chunk.error().message));
    }
    // An empty optional is the end of the body. `truncated` is left as the caller set it, so it
    // has to start out false.
    if (!*chunk) return body;
    body += **chunk;
    // Reaching the limit counts as cut, since only another read could tell whether more follows:
    // with a limit of 10, a body of 10 bytes is marked and one of 9 is not. The last chunk may
    // overshoot, hence the resize.
    if (body.size() >= limit) {
      // Reading stops here: the rest of the body is never taken off the connection.
      body.resize(limit);
      truncated = true;
      return body;
    }
  }
}

// Expects `content_type` in lower case. Searching for "html" also finds application/xhtml+xml. The
// look at the first character applies whatever the type says, so a text/plain body that starts
// with a tag is converted as well.
bool is_html(std::string_view content_type, std::string_view text) {
  return content_type.find("html") != std::string_view::npos ||
         base::text::trim_white_space_start(text).starts_with('<');
}

ToolOutput fetch(const WebFetchSettings& settings, const json::Value& args, const ToolContext& context,
                 std::stop_token token) {
  const std::optional<std::string_view> url = string_arg(args, "url");
  if (!url) return tool_error_text(kMissingUrl);
  auto target = check_fetch_url(*url);
  if (!target) return tool_error(std::move(target).error());
  // A missing or unusable `max_bytes` gives the default, and a larger one is lowered to it:
  // 5000000 becomes 2097152.
  const std::uint64_t limit =
      std::min(whole_number_arg(args, "max_bytes").value_or(FETCH_MAX_BYTES), FETCH_MAX_BYTES);
  const bool exempt = host_is_exempt(context, target->host);
  auto address = guarded_address(settings.resolver, *target, exempt);
  if (!address) return tool_error(std::move(address).error());

  const std::string shown = target->url.href();
  // A copy, so that `shown` keeps the fragment the model wrote.
  net::Url requested = target->url;
  requested.fragment.reset();  // never sent
  auto stream = client_for(*target, *address, settings.test_ca_file)
                    .open(http::Request{.method = http::Method::Get,
                                        .url = requested.href(),
                                        .headers = {{"Accept", "*/*"}}},
                          token);
  if (!stream) {
    if (stream.error().kind == http::HttpError::Kind::Cancelled) return tool_error_text("cancelled");
    return tool_error(fmt::format("request failed: {}", stream.error().message));
  }
  const int status = stream->head().status;
  // Handled before the body is read, and answered as a normal result, not an error. A 304 lands
  // here too, usually with an empty location.
  if (status >= 300 && status <= 399) {
    const std::string_view location = visible_header(stream->head(), "location").value_or("");
    return tool_text(
        fmt::format("HTTP {}: redirect to {} (not followed; call web_fetch again with that URL if needed)",
                    status_text(status), location));
  }
  const std::string content_type =
      base::text::to_lower_ascii(visible_header(stream->head(), "content-type").value_or(""));

  bool truncated = false;
  auto body = read_body(*stream, limit, truncated);
  if (!body) return tool_error(std::move(body).error());
  // Decoding follows the cut, so the limit counts raw bytes: "abc" and a two-byte character cut at
  // 4 bytes ends in U+FFFD, which makes 6 bytes of text.
  std::string text = base::text::decode_utf8_lossy(*body);
  if (is_html(content_type, text)) text = html_to_text(text);

  std::string result = fmt::format("HTTP {} {}\n\n{}", status_text(status), shown, text);
  if (truncated) result += fmt::format("\n[truncated at {} bytes]", limit);
  ToolOutput output = tool_text(result);
  // The 3xx replies have already returned, so this marks the statuses below 200 and from 400 up.
  // Their body is still part of the answer.
  output.is_error = status < 200 || status > 299;
  return output;
}

}  // namespace

records::ToolSpec WebFetchTool::spec() const {
  auto parameters = json::parse(kParameters);
  assert(parameters && "web_fetch's schema is valid JSON");
  // With NDEBUG the assert is gone; an empty object then stands in for a schema that did not
  // parse.
  return records::ToolSpec{.name = std::string(kName),
                           .description = std::string(kDescription),
                           .parameters = parameters ? std::move(*parameters) : json::Value::object()};
}

std::expected<ToolPreview, std::string> WebFetchTool::assess(const json::Value& args,
                                                             const ToolContext& /*context*/) const {
  const std::optional<std::string_view> url = string_arg(args, "url");
  if (!url) return std::unexpected(std::string(kMissingUrl));
  auto target = check_fetch_url(*url);
  if (!target) return std::unexpected(std::move(target).error());
  // Only a literal address is shown: looking a name up would tell its DNS servers about the call before
  // the user has agreed to it.
  std::optional<std::string> resolved_ip;
  if (std::optional<net::IpAddress> literal = net::parse_ip_address(target->host))
    resolved_ip = net::format_ip_address(*literal);
  const std::string shown = target->url.href();
  return ToolPreview{
      .assessment =
          ToolAssessment{
              .tool = std::string(kName),
              .host = target->host,
              .grant_key = target->host,
              .outside_workspace = false,
              .permission_class = records::PermissionClass::Network,
          },
      .summary = fmt::format("GET {}", shown),
      .detail =
          records::approval_detail::Url{
              .url = shown, .resolved_ip = std::move(resolved_ip), .allowlisted = false},
  };
}

ToolOutput WebFetchTool::invoke(json::Value args, const AssessedTarget& /*target*/,
                                const ToolContext& context, std::stop_token token) const {
  return fetch(m_settings, args, context, std::move(token));
}

}  // namespace tolvar::tools::web_fetch
