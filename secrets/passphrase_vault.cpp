#include "secrets/passphrase_vault.h"

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/text_reader.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/private_folders.h"
#include "base/text/base64.h"
#include "base/text/char_boundary.h"
#include "base/try.h"
#include "secrets/vault_cipher.h"
#include "secrets/vault_disk.h"
#include "secrets/vault_file.h"

namespace tolvar::secrets {

/// Key names to secrets, ordered by the bytes of the names.
using VaultEntries = std::map<std::string, SecretString, std::less<>>;

/// What an unlock holds: the derived key, the keys, and what every write of the file repeats.
struct UnlockedVault {
  std::filesystem::path path;
  std::vector<unsigned char> salt;
  SecretString key;
  KdfParams kdf;
  std::mutex entries_mutex;
  VaultEntries entries;  // guarded by entries_mutex
};

namespace {

constexpr std::size_t kSaltBytes = 16;

SecretStoreError backend(std::string message) {
  return SecretStoreError::backend(std::move(message));
}

/// A vault file read as far as its key is needed: the header checked and its fields decoded.
struct ParsedVault {
  VaultFile file;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> nonce;
  std::vector<unsigned char> sealed;

  KdfParams kdf() const { return {.m_kib = file.m_kib, .t = file.t, .p = file.p}; }
};

std::expected<ParsedVault, SecretStoreError> parse_vault(std::string_view text) {
  auto file = read_vault_file(text);
  if (!file) return std::unexpected(backend(fmt::format("vault file is damaged: {}", file.error().text())));
  if (file->v != kVaultFormatVersion || file->kdf != kVaultKdfName)
    return std::unexpected(backend(fmt::format("unsupported vault format v{} {}", file->v, file->kdf)));
  auto salt = base::text::base64_decode(file->salt);
  auto nonce = salt ? base::text::base64_decode(file->nonce) : std::nullopt;
  auto sealed = nonce ? base::text::base64_decode(file->ct) : std::nullopt;
  if (!sealed || nonce->size() != kVaultNonceBytes) return std::unexpected(backend("vault file is damaged"));
  return ParsedVault{std::move(*file), std::move(*salt), std::move(*nonce), std::move(*sealed)};
}

/// Wipes a plain string that held secrets when the scope ends, whichever way it ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe(text); }
};

/// The entries of a decrypted text: a JSON object of strings.
std::optional<VaultEntries> entries_of(const SecretString& plaintext) {
  json::TextReader reader(plaintext.view());
  // Every secret is read into this one buffer, which is large enough never to be reallocated, and
  // copied from there into its own SecretString.
  std::string scratch;
  scratch.reserve(plaintext.size());
  WipeOnExit wipe_scratch{scratch};
  VaultEntries entries;
  auto read_members = [&](json::TextReader& r) -> std::expected<void, json::Error> {
    bool first = true;
    while (true) {
      auto name = TRY(r.next_key(first));
      if (!name) return {};
      TRY(r.object_colon());
      scratch.clear();
      TRY(r.read_string_into("a string", scratch));
      entries.insert_or_assign(std::move(*name), SecretString(scratch));
    }
  };
  auto read = reader.read_container<void>("a map", read_members, nullptr);
  if (!read || !reader.end()) return std::nullopt;
  return entries;
}

/// The compact JSON object of the entries, names in their order.
SecretString plaintext_of(const VaultEntries& entries) {
  // An escaped byte takes at most six ("\u001f"): with room for that the writer's buffer is never
  // reallocated, and the one buffer is wiped.
  std::size_t room = 2;
  for (const auto& [name, secret] : entries)
    room += 6 * (name.size() + secret.size()) + 6;
  json::Writer writer(room);
  writer.begin_object();
  for (const auto& [name, secret] : entries) {
    writer.key(name);
    writer.string(secret.view());
  }
  writer.end_object();
  std::string text = writer.take();
  return SecretString::take(text);
}

std::expected<VaultEntries, SecretStoreError> decrypt_entries(const ParsedVault& vault,
                                                              const SecretString& key) {
  auto plaintext = unseal(vault.sealed, vault.nonce, vault_aad(vault.file), key);
  if (!plaintext) return std::unexpected(backend("wrong passphrase (or the vault file was modified)"));
  auto entries = entries_of(*plaintext);
  if (!entries) return std::unexpected(backend("vault content is damaged"));
  return std::move(*entries);
}

std::expected<std::shared_ptr<UnlockedVault>, SecretStoreError> open_vault_file(
    const std::filesystem::path& path, const SecretString& passphrase) {
  auto text = read_vault_text(path);
  if (!text) return std::unexpected(SecretStoreError::unavailable(fmt::format("vault: {}", text.error())));
  const ParsedVault parsed = TRY(parse_vault(*text));
  SecretString key = TRY(derive_vault_key(passphrase, parsed.salt, parsed.kdf()));
  VaultEntries entries = TRY(decrypt_entries(parsed, key));
  auto vault = std::make_shared<UnlockedVault>();
  vault->path = path;
  vault->salt = parsed.salt;
  vault->key = std::move(key);
  vault->kdf = parsed.kdf();
  vault->entries = std::move(entries);
  return vault;
}

/// The entries of the file at the vault's path when it is this same vault (same salt and parameters,
/// readable under the key held); nullopt when the file is missing, damaged or another vault.
std::optional<VaultEntries> entries_on_disk(const UnlockedVault& vault) {
  auto text = read_vault_text(vault.path);
  if (!text) return std::nullopt;
  auto parsed = parse_vault(*text);
  if (!parsed || parsed->kdf() != vault.kdf || parsed->salt != vault.salt) return std::nullopt;
  auto entries = decrypt_entries(*parsed, vault.key);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

std::expected<FolderLock, SecretStoreError> lock_vault_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (auto made = base::create_private_folders(folder); !made)
    return std::unexpected(backend(base::os_error_text(made.error())));
  auto lock = FolderLock::acquire(folder);
  if (!lock)
    return std::unexpected(backend(fmt::format("vault write: {}", base::os_error_text(lock.error()))));
  return std::move(*lock);
}

/// Seals `entries` under the vault's key with a fresh nonce and writes the file, its folder locked by
/// `lock`.
std::expected<void, SecretStoreError> write_vault_file(const UnlockedVault& vault,
                                                       const VaultEntries& entries, const FolderLock& lock,
                                                       Replace replace) {
  const SecretString plaintext = plaintext_of(entries);
  VaultFile file{.m_kib = vault.kdf.m_kib,
                 .t = vault.kdf.t,
                 .p = vault.kdf.p,
                 .salt = base::text::base64_encode(vault.salt)};
  std::vector<unsigned char> nonce(kVaultNonceBytes);
  if (auto drawn = fill_random(nonce); !drawn)
    return std::unexpected(backend(fmt::format("random: {}", drawn.error())));
  auto sealed = seal(plaintext, nonce, vault_aad(file), vault.key);
  if (!sealed) return std::unexpected(backend("encryption failed"));
  file.nonce = base::text::base64_encode(nonce);
  file.ct = base::text::base64_encode(*sealed);
  auto written = replace_file(lock, vault.path, vault_file_text(file), replace);
  if (written) return {};
  if (written.error() == EEXIST && replace == Replace::No && names_regular_file(vault.path))
    return std::unexpected(backend("a vault already exists"));
  return std::unexpected(backend(fmt::format("vault write: {}", base::os_error_text(written.error()))));
}

std::expected<std::shared_ptr<UnlockedVault>, SecretStoreError> create_vault(
    const std::filesystem::path& path, const SecretString& passphrase, const KdfParams& kdf) {
  // Taken as typed: no trimming, characters rather than bytes.
  if (base::text::count_scalars(passphrase.view()) < PassphraseVault::kMinPassphraseCharacters)
    return std::unexpected(backend(fmt::format("the passphrase needs at least {} characters",
                                               PassphraseVault::kMinPassphraseCharacters)));
  if (names_regular_file(path)) return std::unexpected(backend("a vault already exists"));
  auto vault = std::make_shared<UnlockedVault>();
  vault->path = path;
  vault->kdf = kdf;
  vault->salt.resize(kSaltBytes);
  if (auto drawn = fill_random(vault->salt); !drawn)
    return std::unexpected(backend(fmt::format("random: {}", drawn.error())));
  vault->key = TRY(derive_vault_key(passphrase, vault->salt, kdf));
  const FolderLock lock = TRY(lock_vault_folder(path));
  // Never over an existing file: another instance may have created the vault meanwhile.
  TRY(write_vault_file(*vault, vault->entries, lock, Replace::No));
  return vault;
}

/// Applies `change` to the current entries and writes them; on success they become the entries held.
std::expected<void, SecretStoreError> update_vault(UnlockedVault& vault,
                                                   const std::function<void(VaultEntries&)>& change) {
  std::lock_guard entries_lock(vault.entries_mutex);
  const FolderLock lock = TRY(lock_vault_folder(vault.path));
  // What another writer stored since this vault was read is kept; a missing, damaged or foreign file is
  // replaced by the keys held here.
  VaultEntries next = entries_on_disk(vault).value_or(vault.entries);
  change(next);
  TRY(write_vault_file(vault, next, lock, Replace::Yes));
  vault.entries = std::move(next);
  return {};
}

}  // namespace

PassphraseVault::PassphraseVault(std::filesystem::path path, KdfParams new_vault_kdf)
    : m_path(std::move(path)), m_new_vault_kdf(new_vault_kdf) {}

PassphraseVault::~PassphraseVault() = default;

records::VaultState PassphraseVault::vault_state() const {
  {
    std::shared_lock lock(m_unlocked_mutex);
    if (m_unlocked) return records::VaultState::Unlocked;
  }
  return names_regular_file(m_path) ? records::VaultState::Locked : records::VaultState::New;
}

std::expected<void, SecretStoreError> PassphraseVault::unlock_vault_with(const SecretString& passphrase) {
  auto unlocked = names_regular_file(m_path) ? open_vault_file(m_path, passphrase)
                                             : create_vault(m_path, passphrase, m_new_vault_kdf);
  if (!unlocked) return std::unexpected(std::move(unlocked).error());
  std::shared_ptr<UnlockedVault> replaced;
  {
    std::unique_lock lock(m_unlocked_mutex);
    replaced = std::exchange(m_unlocked, std::move(*unlocked));
  }
  // `replaced` is wiped here, or later by the last reader still holding it.
  return {};
}

std::expected<std::shared_ptr<UnlockedVault>, SecretStoreError> PassphraseVault::unlocked_or_locked_error()
    const {
  {
    std::shared_lock lock(m_unlocked_mutex);
    if (m_unlocked) return m_unlocked;
  }
  if (!names_regular_file(m_path)) return nullptr;
  return std::unexpected(SecretStoreError::locked());
}

std::expected<std::optional<SecretString>, SecretStoreError> PassphraseVault::get(std::string_view name) {
  const std::shared_ptr<UnlockedVault> vault = TRY(unlocked_or_locked_error());
  // A vault that does not exist yet holds no key: reading from it is not an error.
  if (!vault) return std::optional<SecretString>();
  std::lock_guard entries_lock(vault->entries_mutex);
  auto found = vault->entries.find(name);
  if (found == vault->entries.end()) return std::optional<SecretString>();
  return std::optional<SecretString>(found->second);
}

std::expected<void, SecretStoreError> PassphraseVault::set(std::string_view name, const SecretString& value) {
  const std::shared_ptr<UnlockedVault> vault = TRY(unlocked_or_locked_error());
  if (!vault) return std::unexpected(SecretStoreError::unavailable(std::string(kNoVaultYet)));
  return update_vault(*vault,
                      [&](VaultEntries& entries) { entries.insert_or_assign(std::string(name), value); });
}

std::expected<void, SecretStoreError> PassphraseVault::remove(std::string_view name) {
  const std::shared_ptr<UnlockedVault> vault = TRY(unlocked_or_locked_error());
  // Nothing to delete from a vault that does not exist yet; it is not created for that.
  if (!vault) return {};
  return update_vault(*vault, [&](VaultEntries& entries) {
    if (auto found = entries.find(name); found != entries.end()) entries.erase(found);
  });
}

}  // namespace tolvar::secrets
