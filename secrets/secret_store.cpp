#include "secrets/secret_store.h"

#include <cstdlib>

#include "secrets/credential_manager_backend.h"

namespace tolvar::secrets {

ForceVault force_vault_from_environment() {
  return std::getenv(kForceVaultVariable.data()) != nullptr ? ForceVault::Yes : ForceVault::No;
}

SecretStore open_secret_store(const std::filesystem::path& data_folder, ForceVault force_vault) {
  if (force_vault == ForceVault::No)
    return SecretStore{
        .notice = std::nullopt, .backend = std::make_shared<CredentialManagerBackend>(), .vault = nullptr};
  auto vault = std::make_shared<PassphraseVault>(data_folder / kVaultFileName, kNewVaultKdf);
  return SecretStore{.notice = std::string(kVaultNotice), .backend = vault, .vault = vault};
}

}  // namespace tolvar::secrets
