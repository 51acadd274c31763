#include "secrets/credential_manager_backend.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/glib/owned.h"
#include "secrets/secret_store.h"

namespace tolvar::secrets {
namespace {

// The generic schema, which other clients use too. Matching ignores the schema name, so entries that
// other clients stored with the same attributes under any schema (or none) are found as well.
SecretSchema make_schema() {
  SecretSchema schema{};  // the rest, reserved fields included, zero
  schema.name = "org.freedesktop.Secret.Generic";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}
const SecretSchema kSchema = make_schema();

constexpr char kContentType[] = "text/plain";

struct ValueUnref {
  // libsecret keeps a secret in its own non-pageable memory and wipes it when the last reference goes.
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

/// The attributes of the entry for `name`; they own copies of their strings.
class EntryAttributes {
 public:
  explicit EntryAttributes(std::string_view name)
      : m_table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    insert("service", CredentialManagerBackend::kServiceName);
    insert("username", name);
  }
  GHashTable* get() const { return m_table.get(); }

 private:
  void insert(std::string_view key, std::string_view value) {
    g_hash_table_insert(m_table.get(), g_strndup(key.data(), key.size()),
                        g_strndup(value.data(), value.size()));
  }
  base::glib::Owned<GHashTable> m_table;
};

SecretStoreError service_error(GError* raw) {
  const base::glib::Owned<GError> error(raw);
  return SecretStoreError::backend(error->message != nullptr ? error->message
                                                             : "unknown Secret Service error");
}

struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

/// Deletes the entries with the key's attributes that hold another secret than `value`, which set has
/// just stored. The service replaces an entry only when every attribute matches, schema name included,
/// so an entry another client made (another schema, or attributes of its own besides ours) stays beside
/// ours, and a lookup would return either of them.
std::expected<void, SecretStoreError> remove_stale_entries(GHashTable* attributes,
                                                           const SecretString& value) {
  GError* error = nullptr;
  std::unique_ptr<GList, ListFree> found(secret_password_searchv_sync(
      &kSchema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error));
  if (error != nullptr) return std::unexpected(service_error(error));
  for (GList* entry = found.get(); entry != nullptr; entry = entry->next) {
    if (!SECRET_IS_ITEM(entry->data)) continue;
    SecretItem* item = SECRET_ITEM(entry->data);
    std::unique_ptr<SecretValue, ValueUnref> secret(secret_item_get_secret(item));
    // A secret that could not be loaded cannot be compared; such an entry is left alone.
    if (!secret) continue;
    gsize size = 0;
    const gchar* bytes = secret_value_get(secret.get(), &size);
    if (SecretString(std::string_view(bytes, size)) == value) continue;
    secret_item_delete_sync(item, nullptr, &error);
    if (error != nullptr) return std::unexpected(service_error(error));
  }
  return {};
}

}  // namespace

std::expected<std::optional<SecretString>, SecretStoreError> CredentialManagerBackend::get(
    std::string_view name) {
  EntryAttributes attributes(name);
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &error));
  if (error != nullptr) return std::unexpected(service_error(error));
  if (!value) return std::optional<SecretString>();
  gsize size = 0;
  const gchar* bytes = secret_value_get(value.get(), &size);
  return std::optional<SecretString>(SecretString(std::string_view(bytes, size)));
}

std::expected<void, SecretStoreError> CredentialManagerBackend::set(std::string_view name,
                                                                    const SecretString& value) {
  EntryAttributes attributes(name);
  const std::string label = std::string(name) + "." + std::string(kServiceName);
  std::unique_ptr<SecretValue, ValueUnref> secret(
      secret_value_new(value.c_str(), static_cast<gssize>(value.size()), kContentType));
  GError* error = nullptr;
  // Storing under attributes that an entry already has replaces that entry's secret.
  const gboolean stored = secret_password_storev_binary_sync(
      &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr, &error);
  // A dismissed prompt fails without an error.
  if (error != nullptr || stored == FALSE) {
    // The key store was chosen at start-up and stays; the way to another is a start with the vault.
    SecretStoreError failed = error != nullptr
                                  ? service_error(error)
                                  : SecretStoreError::backend("the Secret Service did not store the key");
    failed.message = fmt::format(
        "{} (to keep the keys in the passphrase vault instead, start the program "
        "with the environment variable {} set)",
        failed.message, kForceVaultVariable);
    return std::unexpected(std::move(failed));
  }
  return remove_stale_entries(attributes.get(), value);
}

std::expected<void, SecretStoreError> CredentialManagerBackend::remove(std::string_view name) {
  EntryAttributes attributes(name);
  GError* error = nullptr;
  // False without an error when no entry matched, which is success here.
  secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(service_error(error));
  return {};
}

}  // namespace tolvar::secrets
