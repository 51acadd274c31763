#pragma once
// AnthropicClient: the ChatProvider of the Anthropic Messages API. A turn is one POST to "messages"
// whose event stream the Anthropic dialect reads; the model list is one GET of "models?limit=1000".
// The service keeps no per-call cost record, so the usage of Done is all the client reports. Redirects
// are not followed, since the key would go along to whatever host they name; a 3xx reply is an error.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/json/value.h"
#include "providers/chat_provider.h"
#include "providers/chat_request.h"
#include "providers/stream_task.h"
#include "records/model_info.h"
#include "records/provider_id.h"

namespace tolvar::providers::anthropic {

namespace json = tolvar::base::json;

/// The root URL of the Messages API, used when the settings hold none.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";

class AnthropicClient final : public ChatProvider {
 public:
  /// A client whose HTTP client is built from `config`; its streams and lookups keep `timing` (tests
  /// hand in a manual clock).
  explicit AnthropicClient(ProviderConfig config, StreamTiming timing = {});

  records::ProviderId provider_id() const override { return records::ProviderId::Anthropic; }
  /// One GET of "models?limit=1000" (no further pages); the rows of its "data" array, an empty list
  /// when the reply has none.
  [[nodiscard]] std::expected<std::vector<records::ModelInfo>, records::ProviderErrorInfo> fetch_models(
      std::stop_token token) const override;
  [[nodiscard]] ChatStream stream_chat(ChatRequest request, std::stop_token token) const override;
  bool is_openrouter() const override { return false; }
  /// Always nullopt at once.
  [[nodiscard]] std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo>
  generation_cost(std::string_view generation_id, std::stop_token token) const override;

  /// The streaming request of a turn: POST to "messages" under the base URL with the version header,
  /// the key when one is configured, and the JSON body.
  [[nodiscard]] base::http::Request messages_http_request(const ChatRequest& request) const;

 private:
  // The `anthropic-version` and (with a key) `x-api-key` headers every request carries.
  std::vector<base::http::Header> common_headers() const;

  ProviderConfig m_config;
  base::http::Client m_client;
  StreamTiming m_timing;
};

/// A shared client with `config` moved in.
[[nodiscard]] std::shared_ptr<AnthropicClient> new_anthropic_client(ProviderConfig config,
                                                                    StreamTiming timing = {});

}  // namespace tolvar::providers::anthropic
