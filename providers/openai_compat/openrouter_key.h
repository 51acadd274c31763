#pragma once
// The exchange with OpenRouter's key endpoint: what the key of a configuration has used and what remains
// on it (GET "key" below the base URL, with the headers of every OpenRouter request).

#include <expected>
#include <stop_token>

#include "providers/chat_provider.h"
#include "providers/stream_task.h"
#include "records/openrouter_key_info.h"
#include "records/provider_error.h"

namespace tolvar::providers {

/// The information of the key of `config` (which must hold one), read from a reply of at most
/// kMaxSmallReplyBodyBytes; fails as every lookup does (reply_lookup.h), and with a `decode` error
/// "unexpected /key response" when the reply holds no key information.
[[nodiscard]] std::expected<records::OpenRouterKeyInfo, records::ProviderErrorInfo> fetch_openrouter_key_info(
    const ProviderConfig& config, std::stop_token token, const StreamTiming& timing = {});

}  // namespace tolvar::providers
