/*
 * Checks that every listed provider id builds a client that reports the same id, and that each
 * one's default API address is the expected one.
 */
#include "providers/factory/build_provider.h"

#include <gtest/gtest.h>

namespace {

using tolvar::records::ProviderId;

// Each provider gets its own client, and the OpenRouter one alone looks up generation costs.
TEST(BuildProvider, EveryProviderGetsItsClient) {
  // Walking the shared list means a provider added to it is tested here without a new row.
  for (ProviderId id : tolvar::records::kAllProviders) {
    SCOPED_TRACE(static_cast<int>(id));
    auto provider = tolvar::providers::build_provider(id, {.base_url = "http://127.0.0.1:1/v1"});
    // A null client must end the test here, because the checks after it dereference the pointer.
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->provider_id(), id);
    EXPECT_EQ(provider->is_openrouter(), id == ProviderId::OpenRouter);
  }
}

TEST(DefaultBaseUrl, EveryProviderHasOne) {
  using tolvar::providers::default_base_url;
  EXPECT_EQ(default_base_url(ProviderId::OpenRouter), "https://openrouter.ai/api/v1");
  EXPECT_EQ(default_base_url(ProviderId::OpenAI), "https://api.openai.com/v1");
  EXPECT_EQ(default_base_url(ProviderId::Anthropic), "https://api.anthropic.com/v1");
  EXPECT_EQ(default_base_url(ProviderId::Gemini), "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(default_base_url(ProviderId::Ollama), "http://127.0.0.1:11434/v1");
}

}  // namespace
