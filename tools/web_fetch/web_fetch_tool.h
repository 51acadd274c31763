#pragma once
// web_fetch: one HTTP GET of a public http or https URL for the model, answered as readable text.
//
// The first line of every answer names the status and the URL ("HTTP 200 OK https://example.com/"),
// then comes an empty line and the body: HTML (by its content type, or a body that starts with "<")
// through html_to_text, anything else as UTF-8 text with U+FFFD for what is not. Redirects are not
// followed but reported with their target; bodies are read up to `max_bytes` (2 MiB at most) and
// marked when cut; nothing is decompressed, no cookie is kept, no Accept-Encoding is sent.
//
// Guards, in `invoke`, before anything is sent (a host in the run's `exempt_hosts` passes both):
//   - a local host name (localhost, *.localhost, *.local, *.internal) is refused without a lookup;
//   - every address the host resolves to must pass is_refused_address, and the request goes to the first
//     of them and nowhere else: the connection is pinned to it, so a second DNS answer cannot lead it to
//     the user's own machine or network. Proxies from the environment stay in force (behind one, the
//     proxy resolves and connects).
// `assess` sends nothing anywhere: the preview names the host for the approval decision but resolves no
// name the model chose before the user has answered (a literal address is shown as it is).
//
// A WebFetchTool holds only its settings, which never change: one object serves any number of calls on
// any threads at once, each with its own connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/tool.h"
#include "tools/web_fetch/host_resolver.h"

namespace tolvar::tools::web_fetch {

/// The default of `max_bytes` and its upper bound.
inline constexpr std::uint64_t FETCH_MAX_BYTES = 2097152;
/// Limit on establishing the connection (TLS handshake included).
inline constexpr std::chrono::seconds FETCH_CONNECT_TIMEOUT{10};
/// Limit on the whole exchange, from connecting to the end of the body.
inline constexpr std::chrono::seconds FETCH_TOTAL_TIMEOUT{30};
/// Sent with every request.
inline constexpr std::string_view kFetchUserAgent = "TolvarAgent/0.1 (+https://tolvar.ostrel.com)";

/// What a WebFetchTool depends on besides its arguments; the defaults are the program's.
struct WebFetchSettings {
  /// Looks host names up (tests answer for names of their own).
  NameResolver resolver = system_name_resolver();
  /// For tests only: a PEM file of the authorities https servers are checked against, in place of the
  /// system's store. The program leaves it absent.
  std::optional<std::string> test_ca_file{};
};

class WebFetchTool final : public Tool {
 public:
  WebFetchTool() = default;
  explicit WebFetchTool(WebFetchSettings settings) : m_settings(std::move(settings)) {}

  [[nodiscard]] records::ToolSpec spec() const override;
  /// Fails with "missing `url`" or a text of check_fetch_url. Resolves nothing.
  [[nodiscard]] std::expected<ToolPreview, std::string> assess(const json::Value& args,
                                                               const ToolContext& context) const override;
  /// The fetch; `target` is not used (the URL is checked again from the arguments). A stopped `token`
  /// ends a call waiting for the reply or a piece of the body with "cancelled" at once, and closes the
  /// connection; the host lookup before it runs to its end.
  [[nodiscard]] ToolOutput invoke(json::Value args, const AssessedTarget& target, const ToolContext& context,
                                  std::stop_token token) const override;
  [[nodiscard]] ToolTimeout timeout(const json::Value& args) const override { return default_timeout(args); }

 private:
  WebFetchSettings m_settings;
};

}  // namespace tolvar::tools::web_fetch
