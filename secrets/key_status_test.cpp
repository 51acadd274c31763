#include "secrets/key_status.h"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "secrets/passphrase_vault.h"
#include "testing/matchers.h"
#include "testing/secret_printers.h"
#include "testing/test_database.h"

namespace secrets = tolvar::secrets;
using tolvar::records::KeyPresence;
using tolvar::records::ProviderId;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;

namespace {

TEST(ProviderKeyName, IsProviderAndTheProvidersId) {
  EXPECT_EQ(secrets::provider_key_name(ProviderId::OpenRouter), "provider:openrouter");
  EXPECT_EQ(secrets::provider_key_name(ProviderId::OpenAI), "provider:openai");
  EXPECT_EQ(secrets::provider_key_name(ProviderId::Anthropic), "provider:anthropic");
  EXPECT_EQ(secrets::provider_key_name(ProviderId::Gemini), "provider:gemini");
  EXPECT_EQ(secrets::provider_key_name(ProviderId::Ollama), "provider:ollama");
}

TEST(RenderSecretError, ShowsTheKindBeforeTheMessage) {
  EXPECT_EQ(render_secret_error(secrets::SecretStoreError::unavailable("vault: gone")),
            "secret backend unavailable: vault: gone");
  EXPECT_EQ(render_secret_error(secrets::SecretStoreError::backend("encryption failed")),
            "secret backend error: encryption failed");
}

TEST(KeyStatusOf, ShowsTheLastFourCharactersOfKeysOfEightOrMore) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: nothing stored
    KeyPresence presence;
  };
  const Case cases[] = {
      {std::nullopt, {.present = false}},
      {"", {.present = false}},
      {"sk-abcd", {.present = true}},
      {"sk-abcde", {.present = true, .last4 = "bcde"}},
      // Characters, not bytes, both for the count and for what is shown.
      {"sk-ab\u00e9\u00f1\u00fc\u00df", {.present = true, .last4 = "\u00e9\u00f1\u00fc\u00df"}},
      {"key\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
       {.present = true, .last4 = "\U0001F600\U0001F600\U0001F600\U0001F600"}},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", {.present = true}},
      // Taken as stored: white space is not trimmed.
      {"  abcdef  ", {.present = true, .last4 = "ef  "}},
  };
  tolvar::testing::TempFolder folder;
  secrets::PassphraseVault vault(folder.path() / "secrets.vault", {.m_kib = 64, .t = 1, .p = 1});
  ASSERT_THAT(vault.unlock_vault_with(secrets::SecretString("passphrase")), IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(nothing)"));
    if (c.stored)
      ASSERT_THAT(vault.set("provider:openai", secrets::SecretString(*c.stored)), IsOk());
    else
      ASSERT_THAT(vault.remove("provider:openai"), IsOk());
    EXPECT_THAT(secrets::key_status_of(vault, "provider:openai"), IsOkAndHolds(c.presence));
  }
}

TEST(KeyStatusOf, PassesAReadErrorOn) {
  tolvar::testing::TempFolder folder;
  // A vault file that is not unlocked: every read is refused.
  std::ofstream(folder.path() / "secrets.vault") << "{}";
  secrets::PassphraseVault vault(folder.path() / "secrets.vault", {.m_kib = 64, .t = 1, .p = 1});
  EXPECT_THAT(secrets::key_status_of(vault, "provider:openai"),
              HasError(secrets::SecretStoreError::locked()));
}

}  // namespace
