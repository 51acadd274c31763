#pragma once
// GeminiClient: the ChatProvider of the Gemini API. A turn is one POST to
// "models/{model}:streamGenerateContent?alt=sse" whose event stream the Gemini dialect reads; the model
// list is one GET of "models?pageSize=1000", keeping the models that can generate content. The service
// keeps no per-call cost record, so the usage of Done is all the client reports.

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

namespace tolvar::providers::gemini {

namespace json = tolvar::base::json;

/// The root URL of the Gemini API, used when the settings hold none.
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

class GeminiClient final : public ChatProvider {
 public:
  /// A client whose HTTP client is built from `config`; its streams and lookups keep `timing` (tests
  /// hand in a manual clock).
  explicit GeminiClient(ProviderConfig config, StreamTiming timing = {});

  records::ProviderId provider_id() const override { return records::ProviderId::Gemini; }
  /// One GET of "models?pageSize=1000" (a continuation token is not followed): the models of its
  /// "models" array that can generate content, an empty list when the reply has none.
  [[nodiscard]] std::expected<std::vector<records::ModelInfo>, records::ProviderErrorInfo> fetch_models(
      std::stop_token token) const override;
  [[nodiscard]] ChatStream stream_chat(ChatRequest request, std::stop_token token) const override;
  bool is_openrouter() const override { return false; }
  /// Always nullopt at once.
  [[nodiscard]] std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo>
  generation_cost(std::string_view generation_id, std::stop_token token) const override;

  /// The streaming request of a turn: POST to the model's streamGenerateContent under the base URL
  /// with the key header when one is configured, and the JSON body.
  [[nodiscard]] base::http::Request stream_http_request(const ChatRequest& request) const;

 private:
  // The "x-goog-api-key" header when a key is configured.
  std::vector<base::http::Header> common_headers() const;

  ProviderConfig m_config;
  base::http::Client m_client;
  StreamTiming m_timing;
};

/// A shared client with `config` moved in.
[[nodiscard]] std::shared_ptr<GeminiClient> new_gemini_client(ProviderConfig config,
                                                              StreamTiming timing = {});

}  // namespace tolvar::providers::gemini
