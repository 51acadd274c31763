/*
 * Carries chat turns and model lookups over one HTTP client that is built together with the
 * object. A turn is first made into a complete request, then handed to spawn_chat_stream with a
 * state object of its own. A lookup fetches one JSON document and passes its elements through a
 * filter and then a mapper. Both kinds of request take their headers from common_headers, so the
 * key is attached in a single place.
 */
#include "providers/gemini/gemini_client.h"

#include <string>
#include <utility>

#include "base/json/members.h"
#include "providers/gemini/gemini_models.h"
#include "providers/gemini/gemini_request.h"
#include "providers/gemini/gemini_stream.h"
#include "providers/http_failure.h"
#include "providers/message_parts.h"
#include "providers/reply_lookup.h"

namespace tolvar::providers::gemini {

using records::ProviderErrorInfo;

// m_config is declared before m_client and so is filled first. Building the HTTP client from the
// parameter instead would read an object already moved from.
GeminiClient::GeminiClient(ProviderConfig config, StreamTiming timing)
    // The key travels in a header of the service's own, which libcurl would carry along to whatever
    // host a redirect names (it holds back only Authorization and Cookie), so redirects are not followed.
    : m_config(std::move(config)),
      m_client(new_http_client(m_config, base::http::Redirects::None)),
      m_timing(timing) {}

std::shared_ptr<GeminiClient> new_gemini_client(ProviderConfig config, StreamTiming timing) {
  return std::make_shared<GeminiClient>(std::move(config), timing);
}

std::vector<base::http::Header> GeminiClient::common_headers() const {
  std::vector<base::http::Header> headers;
  if (m_config.api_key) headers.push_back({"x-goog-api-key", *m_config.api_key});
  return headers;
}

base::http::Request GeminiClient::stream_http_request(const ChatRequest& request) const {
  return json_post_request(join_url(m_config.base_url, stream_generate_path(request.model)), common_headers(),
                           build_gemini_request(request));
}

ChatStream GeminiClient::stream_chat(ChatRequest request, std::stop_token token) const {
  base::http::Request http = stream_http_request(request);
  // Each turn gets a fresh state, which needs the number of images sent because the final usage
  // reports it.
  auto state = std::make_unique<GeminiStreamState>(request.model, count_message_images(request.messages));
  return spawn_chat_stream(m_client, std::move(http), std::move(state), std::move(token), m_timing);
}

std::expected<std::vector<records::ModelInfo>, ProviderErrorInfo> GeminiClient::fetch_models(
    std::stop_token token) const {
  auto root = fetch_json(
      m_client, {.url = join_url(m_config.base_url, "models?pageSize=1000"), .headers = common_headers()},
      m_timing, std::move(token));
  if (!root) return std::unexpected(std::move(root).error());
  std::vector<records::ModelInfo> models;
  const json::Value* listed = json::find_member(*root, "models");
  // A reply of another shape, such as {} or "models" holding an object, counts as an empty list
  // and not as an error.
  if (listed == nullptr || !listed->is_array()) return models;
  for (const json::Value& element : *listed) {
    if (!keep_gemini_model(element)) continue;
    // The filter lets elements through that are no objects, so the mapper has to be able to refuse
    // them: a bare string passes the first and is dropped here.
    if (auto model = map_gemini_model(element)) models.push_back(std::move(*model));
  }
  return models;
}

std::expected<std::optional<records::NormalizedUsage>, ProviderErrorInfo> GeminiClient::generation_cost(
    std::string_view /*generation_id*/, std::stop_token /*token*/) const {
  // This is a success without a value, so a caller can tell "no cost known" from a failed lookup.
  return std::nullopt;
}

}  // namespace tolvar::providers::gemini
