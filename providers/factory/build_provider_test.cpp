#include "providers/factory/build_provider.h"

#include <gtest/gtest.h>

namespace {

using tolvar::records::ProviderId;

// Each provider gets its own client, and the OpenRouter one alone looks up generation costs.
TEST(BuildProvider, EveryProviderGetsItsClient) {
  for (ProviderId id : tolvar::records::kAllProviders) {
    SCOPED_TRACE(static_cast<int>(id));
    auto provider = tolvar::providers::build_provider(id, {.base_url = "http://127.0.0.1:1/v1"});
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->provider_id(), id);
    EXPECT_EQ(provider->is_openrouter(), id == ProviderId::OpenRouter);
  }
}

}  // namespace
