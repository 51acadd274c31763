#pragma once
// StorageError: why a store operation failed, a SQLite failure or a stored JSON value that does not
// read back, with the display text that reaches the user ("sqlite: {}", "json: {}").

#include <cstdint>
#include <string>

namespace tolvar::storage {

struct StorageError {
  enum class Kind : std::uint8_t {
    Sql,   // reported by SQLite, or a column or row that is not what the schema promises
    Json,  // a stored JSON value that cannot be read
  };

  Kind kind = Kind::Sql;
  /// SQLite's message (or the store's own for a wrong column type, a missing row, a bad path), or the
  /// JSON reading error with its position.
  std::string message;

  [[nodiscard]] static StorageError sql(std::string message) { return {Kind::Sql, std::move(message)}; }
  [[nodiscard]] static StorageError json(std::string message) { return {Kind::Json, std::move(message)}; }

  /// "sqlite: {message}" or "json: {message}".
  [[nodiscard]] std::string text() const;
  /// The form used when a failed start-up names its cause: Sql("...") or Json("...").
  [[nodiscard]] std::string debug_text() const;

  bool operator==(const StorageError&) const = default;
};

/// The display text of `error`, as the commands hand it to the front end.
[[nodiscard]] std::string render_storage_error(const StorageError& error);

}  // namespace tolvar::storage
