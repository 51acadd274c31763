/*
 * Looks up a key's record with one GET in two stages: fetch_json turns the exchange into JSON or
 * an error, then parse_openrouter_key_info reads the record out of that JSON.
 */
#include "providers/openai_compat/openrouter_key.h"

#include <utility>

#include "providers/http_failure.h"
#include "providers/openai_compat/openai_compat_provider.h"
#include "providers/openai_compat/openai_replies.h"
#include "providers/reply_lookup.h"

namespace tolvar::providers {

std::expected<records::OpenRouterKeyInfo, records::ProviderErrorInfo> fetch_openrouter_key_info(
    const ProviderConfig& config, std::stop_token token, const StreamTiming& timing) {
  // not_found keeps its default, so a 404 here ends as a classified error and not as a JSON null.
  auto root = fetch_json(new_http_client(config),
                         {.url = join_url(config.base_url, "key"),
                          .headers = openai_compat_headers(records::ProviderId::OpenRouter, config),
                          .max_body_bytes = kMaxSmallReplyBodyBytes,
                          .what = "key information body"},
                         timing, std::move(token));
  if (!root) return std::unexpected(std::move(root).error());
  auto info = parse_openrouter_key_info(*root);
  // Reached with JSON that parsed but held no key record.
  if (!info)
    return std::unexpected(records::ProviderErrorInfo{.kind = records::ProviderErrorKind::Decode,
                                                      .message = "unexpected /key response"});
  return std::move(*info);
}

}  // namespace tolvar::providers
