#include "providers/anthropic/anthropic_client.h"

#include <utility>

#include "base/json/members.h"
#include "providers/anthropic/anthropic_models.h"
#include "providers/anthropic/anthropic_request.h"
#include "providers/anthropic/anthropic_stream.h"
#include "providers/http_failure.h"
#include "providers/message_parts.h"
#include "providers/reply_lookup.h"

namespace tolvar::providers::anthropic {

using records::ProviderErrorInfo;

AnthropicClient::AnthropicClient(ProviderConfig config, StreamTiming timing)
    // The key travels in a header of the service's own, which libcurl would carry along to whatever
    // host a redirect names (it holds back only Authorization and Cookie), so redirects are not followed.
    : m_config(std::move(config)),
      m_client(new_http_client(m_config, base::http::Redirects::None)),
      m_timing(timing) {}

std::shared_ptr<AnthropicClient> new_anthropic_client(ProviderConfig config, StreamTiming timing) {
  return std::make_shared<AnthropicClient>(std::move(config), timing);
}

std::vector<base::http::Header> AnthropicClient::common_headers() const {
  std::vector<base::http::Header> headers;
  headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  if (m_config.api_key) headers.push_back({"x-api-key", *m_config.api_key});
  return headers;
}

base::http::Request AnthropicClient::messages_http_request(const ChatRequest& request) const {
  return json_post_request(join_url(m_config.base_url, "messages"), common_headers(),
                           build_anthropic_request(request));
}

ChatStream AnthropicClient::stream_chat(ChatRequest request, std::stop_token token) const {
  base::http::Request http = messages_http_request(request);
  auto state = std::make_unique<AnthropicStreamState>(request.model, count_message_images(request.messages));
  return spawn_chat_stream(m_client, std::move(http), std::move(state), std::move(token), m_timing);
}

std::expected<std::vector<records::ModelInfo>, ProviderErrorInfo> AnthropicClient::fetch_models(
    std::stop_token token) const {
  auto root = fetch_json(
      m_client, {.url = join_url(m_config.base_url, "models?limit=1000"), .headers = common_headers()},
      m_timing, std::move(token));
  if (!root) return std::unexpected(std::move(root).error());
  std::vector<records::ModelInfo> models;
  const json::Value* data = json::find_member(*root, "data");
  if (data == nullptr || !data->is_array()) return models;
  for (const json::Value& row : *data)
    if (auto model = anthropic_model_row(row)) models.push_back(std::move(*model));
  return models;
}

std::expected<std::optional<records::NormalizedUsage>, ProviderErrorInfo> AnthropicClient::generation_cost(
    std::string_view /*generation_id*/, std::stop_token /*token*/) const {
  return std::nullopt;
}

}  // namespace tolvar::providers::anthropic
