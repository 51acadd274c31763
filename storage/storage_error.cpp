/*
 * Renders a StorageError as text: a plain form for display, and a debug form that names the kind
 * and puts the message through debug_quoted so its limits show.
 */
#include "storage/storage_error.h"

#include <fmt/format.h>

#include "base/text/debug_quote.h"

namespace tolvar::storage {

std::string StorageError::text() const {
  switch (kind) {
    case Kind::Sql:
      return fmt::format("sqlite: {}", message);
    case Kind::Json:
      return fmt::format("json: {}", message);
  }
  // Reached only if kind holds no enumerator's value.
  return {};
}

std::string StorageError::debug_text() const {
  const std::string quoted = base::text::debug_quoted(message);
  switch (kind) {
    case Kind::Sql:
      return fmt::format("Sql({})", quoted);
    case Kind::Json:
      return fmt::format("Json({})", quoted);
  }
  return {};
}

std::string render_storage_error(const StorageError& error) {
  return error.text();
}

}  // namespace tolvar::storage
