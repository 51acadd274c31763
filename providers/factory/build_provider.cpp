#include "providers/factory/build_provider.h"

#include <utility>

#include "providers/anthropic/anthropic_client.h"
#include "providers/gemini/gemini_client.h"
#include "providers/openai_compat_provider.h"

namespace tolvar::providers {

std::shared_ptr<const ChatProvider> build_provider(records::ProviderId provider, ProviderConfig config,
                                                   StreamTiming timing) {
  switch (provider) {
    case records::ProviderId::Anthropic:
      return anthropic::new_anthropic_client(std::move(config), timing);
    case records::ProviderId::Gemini:
      return gemini::new_gemini_client(std::move(config), timing);
    case records::ProviderId::OpenRouter:
    case records::ProviderId::OpenAI:
    case records::ProviderId::Ollama:
      break;
  }
  return new_openai_compat_provider(std::move(config), provider, timing);
}

}  // namespace tolvar::providers
