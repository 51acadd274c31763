#pragma once
// The fixed texts of the store's errors: the display form ("sqlite: {}", "json: {}") that reaches the
// user and the debug form (Sql(...), Json(...)) used when a failed start-up names its cause.

#include <string>
#include <string_view>

namespace tolvar::records {

/// "sqlite: {message}"
[[nodiscard]] std::string sqlite_error_text(std::string_view message);
/// "json: {message}"
[[nodiscard]] std::string json_error_text(std::string_view message);

/// "Sql({inner debug form})"
[[nodiscard]] std::string sqlite_error_debug(std::string_view inner_debug);
/// "Json({inner debug form})"
[[nodiscard]] std::string json_error_debug(std::string_view inner_debug);

}  // namespace tolvar::records
