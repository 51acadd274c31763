#pragma once
// build_provider: the one place that turns a provider id into its wire format: the client that speaks
// it, built from a configuration, and the default root URL of the provider's API. A new provider gets an
// id (records/provider_id.h), a folder of its wire format (or joins one) and a row here.

#include <memory>
#include <string_view>

#include "providers/chat_provider.h"
#include "providers/stream_task.h"
#include "records/provider_id.h"

namespace tolvar::providers {

/// The client of `provider`: the OpenAI-compatible one for openrouter, openai and ollama, the Anthropic
/// Messages client for anthropic, the Gemini client for gemini. Its streams and lookups keep `timing`
/// (tests hand in a manual clock). Never fails: what cannot work (a bad base URL, a key that cannot
/// travel in a header) fails each request instead.
[[nodiscard]] std::shared_ptr<const ChatProvider> build_provider(records::ProviderId provider,
                                                                 ProviderConfig config,
                                                                 StreamTiming timing = {});

/// The root URL of a provider's API, used when its settings hold none.
[[nodiscard]] std::string_view default_base_url(records::ProviderId provider);

}  // namespace tolvar::providers
