#pragma once
// OpenAICompatProvider: the ChatProvider of the three services that speak the OpenAI chat-completions
// dialect: OpenRouter, OpenAI and a local Ollama server. Which of the three it serves changes the name
// of the output limit, the stream options, the OpenRouter routing members and the attribution headers.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/json/value.h"
#include "providers/chat_provider.h"
#include "providers/chat_request.h"
#include "providers/stream_task.h"
#include "records/provider_id.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// The "HTTP-Referer" of OpenRouter requests while attribution is on: the product's web page.
inline constexpr std::string_view kAttributionReferer = "https://tolvar.ostrel.com";
/// The "X-Title" of OpenRouter requests while attribution is on.
inline constexpr std::string_view kAttributionTitle = "Tolvar Agent";

/// The root URLs of the three services' APIs, used when the settings hold none.
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kOpenAIBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434/v1";

/// The Authorization header (with a key) and, for OpenRouter while attribution is on, the attribution
/// headers: what every request of `provider`'s client carries.
[[nodiscard]] std::vector<base::http::Header> openai_compat_headers(records::ProviderId provider,
                                                                    const ProviderConfig& config);

class OpenAICompatProvider final : public ChatProvider {
 public:
  /// A client for `provider` (openrouter, openai or ollama), its HTTP client built from `config`; its
  /// streams keep `timing` (tests hand in a manual clock).
  OpenAICompatProvider(ProviderConfig config, records::ProviderId provider, StreamTiming timing = {});

  records::ProviderId provider_id() const override { return m_provider; }
  [[nodiscard]] std::expected<std::vector<records::ModelInfo>, records::ProviderErrorInfo> fetch_models(
      std::stop_token token) const override;
  [[nodiscard]] ChatStream stream_chat(ChatRequest request, std::stop_token token) const override;
  bool is_openrouter() const override { return m_provider == records::ProviderId::OpenRouter; }
  [[nodiscard]] std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo>
  generation_cost(std::string_view generation_id, std::stop_token token) const override;

  /// The chat request body as a free JSON value (written with its keys in ascending order).
  [[nodiscard]] json::Value build_openai_request(const ChatRequest& request) const;
  /// The streaming chat request: POST to "chat/completions" under the base URL with the key, the
  /// attribution headers and the JSON body.
  [[nodiscard]] base::http::Request chat_http_request(const ChatRequest& request) const;

  const ProviderConfig& config() const { return m_config; }

 private:
  ProviderConfig m_config;
  base::http::Client m_client;
  records::ProviderId m_provider;
  StreamTiming m_timing;
};

/// A shared OpenAI-compatible client for `provider`, with `config` moved in.
[[nodiscard]] std::shared_ptr<OpenAICompatProvider> new_openai_compat_provider(ProviderConfig config,
                                                                               records::ProviderId provider,
                                                                               StreamTiming timing = {});

}  // namespace tolvar::providers
