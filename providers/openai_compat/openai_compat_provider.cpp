/*
 * Speaks the chat-completions dialect over HTTP for three services, with m_provider choosing the
 * differences. A chat goes from build_openai_request through chat_http_request to stream_chat,
 * which hands the request and a dialect for reading the reply to spawn_chat_stream. The model list
 * and the generation cost are plain lookups through fetch_json, whose errors are passed on
 * unchanged. All requests take their headers from openai_compat_headers. The members are set in
 * the constructor and the request methods are const, so calls need no particular order.
 */
#include "providers/openai_compat/openai_compat_provider.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "providers/error_classification.h"
#include "providers/estimates.h"
#include "providers/http_failure.h"
#include "providers/message_parts.h"
#include "providers/openai_compat/openai_dialect.h"
#include "providers/openai_compat/openai_messages.h"
#include "providers/openai_compat/openai_replies.h"
#include "providers/openai_compat/openai_tools.h"
#include "providers/reply_lookup.h"
#include "providers/request_temperature.h"
#include "providers/stream_task.h"

namespace tolvar::providers {
namespace {

using records::ProviderErrorInfo;
using records::ProviderErrorKind;
using records::ProviderId;

}  // namespace

// Without a key no Authorization header is made at all, which is how a local server without keys
// is called.
std::vector<base::http::Header> openai_compat_headers(ProviderId provider, const ProviderConfig& config) {
  std::vector<base::http::Header> headers;
  if (config.api_key) headers.push_back({"Authorization", fmt::format("Bearer {}", *config.api_key)});
  if (provider == ProviderId::OpenRouter && config.attribution) {
    headers.push_back({"HTTP-Referer", std::string(kAttributionReferer)});
    headers.push_back({"X-Title", std::string(kAttributionTitle)});
  }
  return headers;
}

// The client is built from m_config, not from the `config` parameter, which has been moved from by
// then. This relies on m_config being declared before m_client in the class.
OpenAICompatProvider::OpenAICompatProvider(ProviderConfig config, ProviderId provider, StreamTiming timing)
    : m_config(std::move(config)),
      m_client(new_http_client(m_config)),
      m_provider(provider),
      m_timing(timing) {}

std::shared_ptr<OpenAICompatProvider> new_openai_compat_provider(ProviderConfig config, ProviderId provider,
                                                                 StreamTiming timing) {
  return std::make_shared<OpenAICompatProvider>(std::move(config), provider, timing);
}

json::Value OpenAICompatProvider::build_openai_request(const ChatRequest& request) const {
  json::Value body = json::Value::object();
  body["model"] = request.model;
  json::Value messages = json::Value::array();
  for (json::Value& message : map_openai_messages(request))
    messages.push_back(std::move(message));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  json::Value stream_options = json::Value::object();
  stream_options["include_usage"] = true;
  // Sent to OpenAI alone; the other two services get stream options with include_usage only.
  if (m_provider == ProviderId::OpenAI) stream_options["include_obfuscation"] = false;
  body["stream_options"] = std::move(stream_options);
  if (!request.tools.empty()) {
    json::Value tools = json::Value::array();
    for (json::Value& declaration : openai_tool_declarations(request.tools))
      tools.push_back(std::move(declaration));
    body["tools"] = std::move(tools);
  }
  // The limit is sent under one name or the other, not both, and is left out when the request sets
  // none.
  if (request.max_tokens)
    body[m_provider == ProviderId::OpenAI ? "max_completion_tokens" : "max_tokens"] = *request.max_tokens;
  if (request.temperature) body["temperature"] = temperature_value(*request.temperature);
  if (m_provider == ProviderId::OpenRouter && request.openrouter) {
    const records::OpenRouterRouting& routing = *request.openrouter;
    // A list of fewer than two models is left out: one entry offers nothing to choose between, and
    // body["model"] is sent in any case.
    if (routing.models.size() >= 2) body["models"] = routing.models;
    if (!routing.provider.is_null()) body["provider"] = routing.provider;
  }
  return body;
}

base::http::Request OpenAICompatProvider::chat_http_request(const ChatRequest& request) const {
  return json_post_request(join_url(m_config.base_url, "chat/completions"),
                           openai_compat_headers(m_provider, m_config), build_openai_request(request));
}

ChatStream OpenAICompatProvider::stream_chat(ChatRequest request, std::stop_token token) const {
  // The HTTP request is complete before the stream is started, so what is sent is fixed here.
  base::http::Request http = chat_http_request(request);
  auto dialect = std::make_unique<OpenAICompatDialect>(request.model, m_provider,
                                                       count_message_images(request.messages));
  return spawn_chat_stream(m_client, std::move(http), std::move(dialect), std::move(token), m_timing);
}

std::expected<std::vector<records::ModelInfo>, ProviderErrorInfo> OpenAICompatProvider::fetch_models(
    std::stop_token token) const {
  auto parsed = fetch_json(
      m_client,
      {.url = join_url(m_config.base_url, "models"), .headers = openai_compat_headers(m_provider, m_config)},
      m_timing, std::move(token));
  if (!parsed) return std::unexpected(std::move(parsed).error());
  std::vector<records::ModelInfo> models;
  const json::Value& root = *parsed;
  // Looks up "data" only in an object. For any other value the iterator is just a placeholder, and
  // the next condition tests is_object first so that it is not dereferenced.
  auto data = root.is_object() ? root.find("data") : root.end();
  if (!root.is_object() || data == root.end() || !data->is_array()) return models;
  models.reserve(data->size());
  // An entry that parse_model_info gives nothing for is skipped, so one odd entry does not cost
  // the caller the rest of the list.
  for (const json::Value& element : *data)
    if (auto model = parse_model_info(element)) models.push_back(std::move(*model));
  return models;
}

std::expected<std::optional<records::NormalizedUsage>, ProviderErrorInfo>
OpenAICompatProvider::generation_cost(std::string_view generation_id, std::stop_token token) const {
  // The other services have no such lookup; the answer is a success without figures, and nothing
  // is sent.
  if (m_provider != ProviderId::OpenRouter) return std::nullopt;
  // The id is encoded because it goes into the query: "gen 1/x" is sent as "id=gen+1%2Fx".
  std::string url =
      fmt::format("{}?id={}", join_url(m_config.base_url, "generation"), form_urlencode(generation_id));
  // Not recorded yet (or never, a 404): no figures, which is no failure.
  auto root = fetch_json(m_client,
                         {.url = std::move(url),
                          .headers = openai_compat_headers(m_provider, m_config),
                          .max_body_bytes = kMaxSmallReplyBodyBytes,
                          .what = "generation reply body",
                          .not_found = NotFound::Null},
                         m_timing, std::move(token));
  // Only real failures end here. A 404 has been turned into a null value by NotFound::Null and
  // goes on to parse_generation_cost, which finds no figures in it.
  if (!root) return std::unexpected(std::move(root).error());
  return parse_generation_cost(*root);
}

}  // namespace tolvar::providers
