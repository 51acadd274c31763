// The settings rows and the price-catalog row.

#include "base/time/rfc3339.h"
#include "base/try.h"
#include "storage/local_store.h"
#include "storage/statements.h"
#include "storage/stored_json.h"

namespace tolvar::storage {
namespace {

/// The text of the first column of the statement's one row, or nullopt without a row.
std::expected<std::optional<std::string>, StorageError> optional_text(Statement& select) {
  // A false step means the query finished without a row, which is a normal empty result and not an
  // error. A row whose first column is NULL or not text still fails, in text(0).
  bool has_row = TRY(select.step());
  if (!has_row) return std::optional<std::string>();
  std::string text = TRY(select.text(0));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<std::optional<std::string>, StorageError> LocalStore::load_setting_text(std::string_view key) {
  // Declared before the statement, so it is destroyed after it: the statement goes back to the
  // connection's cache while the turn is still held.
  const auto turn = TRY(write_turn());
  auto select = TRY(Statement::prepare(m_connection, sql::kLoadSetting));
  TRY(select.bind_all(key));
  return optional_text(select);
}

std::expected<void, StorageError> LocalStore::save_setting_text(std::string_view key,
                                                                const std::function<std::string()>& encode) {
  const auto turn = TRY(write_turn());
  // Runs only once the turn is held, so a failed turn means `encode` is never called. The string
  // must stay alive through run(), because the bind below does not copy it.
  std::string json = encode();
  auto upsert = TRY(Statement::prepare(m_connection, sql::kSaveSetting));
  TRY(upsert.bind_all(key, json));
  return upsert.run();
}

std::expected<std::optional<records::OpenRouterCache>, StorageError> LocalStore::load_price_catalog() {
  std::optional<std::string> text;
  {
    const auto turn = TRY(write_turn());
    auto select = TRY(Statement::prepare(m_connection, sql::kLoadPriceCatalog));
    auto row = TRY(optional_text(select));
    text = std::move(row);
  }
  // Decoded after the lock is released: a large catalog holds up no other store operation.
  if (!text) return std::optional<records::OpenRouterCache>();
  auto cache = read_price_catalog(*text);
  // A row that does not decode is an error, so callers can tell it from the nullopt of a missing
  // row.
  if (!cache) return std::unexpected(StorageError::json(cache.error().text()));
  return std::optional<records::OpenRouterCache>(std::move(*cache));
}

std::expected<void, StorageError> LocalStore::save_price_catalog(const records::OpenRouterCache& cache) {
  const auto turn = TRY(write_turn());
  std::string json = price_catalog_json(cache);
  std::string fetched_at = base::time::to_rfc3339_utc(cache.fetched_at);
  auto upsert = TRY(Statement::prepare(m_connection, sql::kSavePriceCatalog));
  // Only the JSON (?1) and the time (?2) are bound; the row's key is not a parameter, so each save
  // targets the same row.
  TRY(upsert.bind_all(json, fetched_at));
  return upsert.run();
}

}  // namespace tolvar::storage
