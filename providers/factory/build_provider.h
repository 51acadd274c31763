#pragma once
// build_provider: the one place that turns a provider id and its configuration into a client.

#include <memory>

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

}  // namespace tolvar::providers
