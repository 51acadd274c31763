/*
 * Labels an error's text with its source, SQLite or JSON, in display and debug forms.
 */
#include "records/storage_error_text.h"

#include <fmt/format.h>

namespace tolvar::records {

std::string sqlite_error_text(std::string_view message) {
  return fmt::format("sqlite: {}", message);
}
std::string json_error_text(std::string_view message) {
  return fmt::format("json: {}", message);
}
// The argument goes in verbatim: braces are not read as format fields, and quotes are not escaped.
std::string sqlite_error_debug(std::string_view inner_debug) {
  return fmt::format("Sql({})", inner_debug);
}
std::string json_error_debug(std::string_view inner_debug) {
  return fmt::format("Json({})", inner_debug);
}

}  // namespace tolvar::records
