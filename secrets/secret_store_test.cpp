#include "secrets/secret_store.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/test_database.h"

namespace secrets = tolvar::secrets;
using secrets::ForceVault;
using tolvar::records::VaultState;

namespace {

TEST(OpenSecretStore, UsesTheVaultOnlyWhenForced) {
  tolvar::testing::TempFolder temp;
  // Choosing touches nothing on disk: the data folder need not even exist.
  const auto data_folder = temp.path() / "data";

  const secrets::SecretStore vault_store = secrets::open_secret_store(data_folder, ForceVault::Yes);
  ASSERT_TRUE(vault_store.backend && vault_store.vault);
  EXPECT_EQ(vault_store.backend.get(), vault_store.vault.get());
  EXPECT_EQ(vault_store.backend->backend_name(), "passphrase-vault");
  EXPECT_EQ(vault_store.notice, "Keys are kept in the passphrase vault.");
  EXPECT_EQ(vault_store.vault->path(), data_folder / "secrets.vault");
  EXPECT_EQ(vault_store.vault->vault_state(), VaultState::New);
  EXPECT_FALSE(std::filesystem::exists(data_folder));

  // A vault file is ignored when the vault is not forced.
  std::filesystem::create_directories(data_folder);
  std::ofstream(data_folder / "secrets.vault") << "{}";
  const secrets::SecretStore os_store = secrets::open_secret_store(data_folder, ForceVault::No);
  ASSERT_TRUE(os_store.backend);
  EXPECT_EQ(os_store.backend->backend_name(), "secret-service");
  EXPECT_EQ(os_store.notice, std::nullopt);
  EXPECT_EQ(os_store.vault, nullptr);
}

TEST(ForceVaultFromEnvironment, IsThePresenceOfTheVariable) {
  struct Case {
    std::optional<std::string> value;  // nullopt: not in the environment
    ForceVault force;
  };
  const Case cases[] = {
      {std::nullopt, ForceVault::No},
      {"", ForceVault::Yes},
      {"0", ForceVault::Yes},
      {"1", ForceVault::Yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value)
      ::setenv("TOLVAR_AGENT_FORCE_VAULT", c.value->c_str(), /*overwrite=*/1);
    else
      ::unsetenv("TOLVAR_AGENT_FORCE_VAULT");
    EXPECT_EQ(secrets::force_vault_from_environment(), c.force);
  }
  ::unsetenv("TOLVAR_AGENT_FORCE_VAULT");
}

// Start-up takes the OS key store only where a Secret Service answers; the variable still forces the
// vault. The keyring the tests run beside (scripts/with-keyring.sh) is such a service.
TEST(ChooseKeyStore, TakesTheVaultWhenForcedOrWithoutASecretService) {
  struct Case {
    std::string_view name;
    std::optional<std::string> force;  // nullopt: TOLVAR_AGENT_FORCE_VAULT absent
    bool keyring;                      // false: the session bus named cannot be reached
    ForceVault chosen;
  };
  const Case cases[] = {
      {"a keyring", std::nullopt, true, ForceVault::No},
      {"a keyring, forced", "", true, ForceVault::Yes},
      {"no session bus", std::nullopt, false, ForceVault::Yes},
      {"no session bus, forced", "1", false, ForceVault::Yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tolvar::testing::ScopedEnv force("TOLVAR_AGENT_FORCE_VAULT", c.force);
    std::optional<std::string> bus;
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus = address;
    if (!c.keyring) bus = "unix:path=/nonexistent/tolvar-test-bus";
    const tolvar::testing::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus);
    EXPECT_EQ(secrets::choose_key_store(), c.chosen);
  }
}

}  // namespace
