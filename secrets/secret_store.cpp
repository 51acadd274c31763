/*
 * Chooses between the OS key store and the passphrase vault, then builds the chosen back end. The
 * answer of choose_key_store is meant as the force_vault argument of open_secret_store, which
 * itself looks at neither the environment nor the bus.
 */
#include "secrets/secret_store.h"

#include <cstdlib>

#include "base/log.h"
#include "secrets/credential_manager_backend.h"
#include "secrets/secret_service_presence.h"

namespace tolvar::secrets {

ForceVault force_vault_from_environment() {
  // data() can serve as a C string because the constant views a whole literal, NUL included.
  return std::getenv(kForceVaultVariable.data()) != nullptr ? ForceVault::Yes : ForceVault::No;
}

ForceVault choose_key_store() {
  if (force_vault_from_environment() == ForceVault::Yes) return ForceVault::Yes;
  if (auto found = find_secret_service(); !found) {
    base::logger("secrets")->warn("keys are kept in the passphrase vault: {}", found.error());
    return ForceVault::Yes;
  }
  return ForceVault::No;
}

SecretStore open_secret_store(const std::filesystem::path& data_folder, ForceVault force_vault) {
  if (force_vault == ForceVault::No)
    return SecretStore{
        .notice = std::nullopt, .backend = std::make_shared<CredentialManagerBackend>(), .vault = nullptr};
  auto vault = std::make_shared<PassphraseVault>(data_folder / kVaultFileName, kNewVaultKdf);
  // Both pointers share one object, so a change of state made through vault is seen through
  // backend.
  return SecretStore{.notice = std::string(kVaultNotice), .backend = vault, .vault = vault};
}

}  // namespace tolvar::secrets
