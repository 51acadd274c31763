#include "storage/storage_error.h"

#include "base/text/debug_quote.h"
#include "records/storage_error_text.h"

namespace tolvar::storage {

std::string StorageError::text() const {
  switch (kind) {
    case Kind::Sql:
      return records::sqlite_error_text(message);
    case Kind::Json:
      return records::json_error_text(message);
  }
  return {};
}

std::string StorageError::debug_text() const {
  const std::string quoted = base::text::debug_quoted(message);
  switch (kind) {
    case Kind::Sql:
      return records::sqlite_error_debug(quoted);
    case Kind::Json:
      return records::json_error_debug(quoted);
  }
  return {};
}

std::string render_storage_error(const StorageError& error) {
  return error.text();
}

}  // namespace tolvar::storage
