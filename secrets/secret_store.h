#pragma once
// SecretStore: the key store that start-up chooses once for the whole process, and the choice.
//
// The OS key store (the Secret Service) is used unless the environment variable
// TOLVAR_AGENT_FORCE_VAULT is present (with any value, the empty one included) or no Secret Service
// can be reached on the session bus; then the keys live in the passphrase vault "secrets.vault" in the
// data folder. The choice is made once, at start-up: a Secret Service that fails later never moves the
// user to the vault, and one that appears later is not used until the next start.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/passphrase_vault.h"
#include "secrets/secret_backend.h"

namespace tolvar::secrets {

inline constexpr std::string_view kForceVaultVariable = "TOLVAR_AGENT_FORCE_VAULT";
inline constexpr std::string_view kVaultFileName = "secrets.vault";
inline constexpr std::string_view kVaultNotice = "Keys are kept in the passphrase vault.";

struct SecretStore {
  /// Shown to the user as AppInfo's secrets_warning: kVaultNotice in vault mode, else absent.
  std::optional<std::string> notice;
  /// The back end in use; its backend_name is AppInfo's secrets_backend.
  std::shared_ptr<SecretBackend> backend;
  /// The same object as `backend` in vault mode, for the vault's own commands; else null.
  std::shared_ptr<PassphraseVault> vault;
};

/// Whether the keys go to the passphrase vault.
enum class ForceVault { No, Yes };

/// ForceVault::Yes exactly when TOLVAR_AGENT_FORCE_VAULT is in the process environment.
[[nodiscard]] ForceVault force_vault_from_environment();

/// The choice start-up makes: ForceVault::Yes when TOLVAR_AGENT_FORCE_VAULT is present, or when no
/// Secret Service can be reached on the session bus (find_secret_service; the reason is logged), else
/// No. The bus is asked only when the variable is absent.
[[nodiscard]] ForceVault choose_key_store();

/// The key store for the data folder: with ForceVault::Yes a locked PassphraseVault for
/// `data_folder`/secrets.vault (new vaults with kNewVaultKdf) and the notice, else the OS key store.
/// Never fails; touches neither the OS key store nor the disk.
[[nodiscard]] SecretStore open_secret_store(const std::filesystem::path& data_folder, ForceVault force_vault);

}  // namespace tolvar::secrets
