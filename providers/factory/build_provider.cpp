#include "providers/factory/build_provider.h"

#include <utility>

#include "providers/anthropic/anthropic_client.h"
#include "providers/gemini/gemini_client.h"
#include "providers/openai_compat/openai_compat_provider.h"

namespace tolvar::providers {
namespace {

using records::ProviderId;

// A provider's wire format: its client and its API's default root URL.
struct WireFormat {
  std::shared_ptr<const ChatProvider> (*new_client)(ProviderId, ProviderConfig, StreamTiming);
  std::string_view default_base_url;
};

std::shared_ptr<const ChatProvider> new_openai_compat(ProviderId provider, ProviderConfig config,
                                                      StreamTiming timing) {
  return new_openai_compat_provider(std::move(config), provider, timing);
}

std::shared_ptr<const ChatProvider> new_anthropic(ProviderId /*provider*/, ProviderConfig config,
                                                  StreamTiming timing) {
  return anthropic::new_anthropic_client(std::move(config), timing);
}

std::shared_ptr<const ChatProvider> new_gemini(ProviderId /*provider*/, ProviderConfig config,
                                               StreamTiming timing) {
  return gemini::new_gemini_client(std::move(config), timing);
}

// The table from provider to wire format; a provider missing here fails the build (-Wswitch).
WireFormat wire_format(ProviderId provider) {
  switch (provider) {
    case ProviderId::OpenRouter:
      return {new_openai_compat, kOpenRouterBaseUrl};
    case ProviderId::OpenAI:
      return {new_openai_compat, kOpenAIBaseUrl};
    case ProviderId::Anthropic:
      return {new_anthropic, anthropic::kAnthropicBaseUrl};
    case ProviderId::Gemini:
      return {new_gemini, gemini::kGeminiBaseUrl};
    case ProviderId::Ollama:
      return {new_openai_compat, kOllamaBaseUrl};
  }
  // An id outside the enumeration (a corrupt value): the OpenAI-compatible client and no default URL.
  return {new_openai_compat, ""};
}

}  // namespace

std::shared_ptr<const ChatProvider> build_provider(ProviderId provider, ProviderConfig config,
                                                   StreamTiming timing) {
  return wire_format(provider).new_client(provider, std::move(config), timing);
}

std::string_view default_base_url(ProviderId provider) {
  return wire_format(provider).default_base_url;
}

}  // namespace tolvar::providers
