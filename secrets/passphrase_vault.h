#pragma once
// PassphraseVault: the API keys in one encrypted file, "secrets.vault" in the data folder, under a key
// that Argon2id derives from a passphrase the user types (XChaCha20-Poly1305; format in vault_file.h).
//
// The vault starts locked; while no vault file exists it holds no key, so reads find none and storing
// waits for the user to choose a passphrase. unlock_vault_with creates the file on first use, or opens
// the existing one, and from then on the object holds the decrypted keys and the derived key in memory
// until it goes; nothing locks it again. Every set and remove rewrites the whole file (vault_disk.h): the
// folder is locked, the current file is read again and, when it is this same vault (same salt and parameters,
// readable under the key held), its keys are the ones changed, so a second writer (another instance of
// the program) loses nothing; otherwise the keys in memory are written. The file's salt and Argon2
// parameters are kept for every later write; only the nonce and the ciphertext change.
//
// Thread-safety: every operation may be called from any thread. Two locks, never nested: a
// reader-writer lock guards only the handle to the unlocked state (never held during file work or key
// derivation), and a mutex of the unlocked state is held for a whole get, set or remove, file write
// included, so that the keys in memory always equal the last file written. Key derivation (64 MiB,
// three passes) takes a noticeable time: unlock only on a blocking pool.
//
// Secrets in memory are SecretStrings: they are wiped when let go; the unlocked state (its keys and
// derived key) is wiped when its last holder lets it go.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "records/key_status.h"
#include "secrets/secret_backend.h"
#include "secrets/vault_kdf.h"

namespace tolvar::secrets {

struct UnlockedVault;

class PassphraseVault final : public SecretBackend {
 public:
  static constexpr std::string_view kBackendName = "passphrase-vault";
  /// What set answers while no vault file exists.
  static constexpr std::string_view kNoVaultYet =
      "there is no key vault yet: choose a passphrase to create it";
  /// Unicode scalar values a new vault's passphrase needs at least.
  static constexpr std::size_t kMinPassphraseCharacters = 8;

  /// A locked vault for the file `path`; new files get `new_vault_kdf`. Touches nothing on disk.
  PassphraseVault(std::filesystem::path path, KdfParams new_vault_kdf);
  ~PassphraseVault() override;

  /// "unlocked" when the keys are held, else "locked" when a regular file is at the path, else "new".
  [[nodiscard]] records::VaultState vault_state() const;

  /// Opens the file at the path with `passphrase`, or creates it when no regular file is there, and
  /// holds the result (replacing what was held). A failure leaves the held state as it was: a wrong
  /// passphrase neither locks an unlocked vault nor unlocks a locked one. Failures (Backend unless
  /// said): "vault: {}" (Unavailable: the file cannot be read), "vault file is damaged: {}", "unsupported
  /// vault format v{} {}", "vault file is damaged", "kdf params: {}", "kdf: {}", "wrong passphrase (or
  /// the vault file was modified)", "vault content is damaged"; when creating, "the passphrase needs at
  /// least 8 characters", "a vault already exists", "random: {}", and the write failures of set.
  [[nodiscard]] std::expected<void, SecretStoreError> unlock_vault_with(const SecretString& passphrase);

  /// Before an unlock: nothing while there is no vault file yet (no key is stored anywhere), and
  /// SecretStoreError::locked() once there is one.
  [[nodiscard]] std::expected<std::optional<SecretString>, SecretStoreError> get(
      std::string_view name) override;
  /// Rewrites the file. Before an unlock it fails with the locked error, or, while there is no vault
  /// file, with Unavailable kNoVaultYet (a vault is created only by unlock_vault_with, with a passphrase
  /// the user chose). Then: "random: {}", "encryption failed", the operating system's text alone when
  /// the folder cannot be made, "vault write: {}". On failure the file and the keys in memory are as
  /// they were.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view name,
                                                          const SecretString& value) override;
  /// Rewrites the file even when nothing was stored under `name`; fails as set does, except that there
  /// is nothing to delete (and it succeeds) while there is no vault file.
  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view name) override;
  std::string_view backend_name() const override { return kBackendName; }

  const std::filesystem::path& path() const { return m_path; }

 private:
  /// The held unlocked state; null when there is no vault file yet, the locked error when there is.
  [[nodiscard]] std::expected<std::shared_ptr<UnlockedVault>, SecretStoreError> unlocked_or_locked_error()
      const;

  const std::filesystem::path m_path;
  const KdfParams m_new_vault_kdf;
  mutable std::shared_mutex m_unlocked_mutex;
  std::shared_ptr<UnlockedVault> m_unlocked;  // guarded by m_unlocked_mutex; empty until unlocked
};

}  // namespace tolvar::secrets
