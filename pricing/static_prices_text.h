#pragma once
// The text of the built-in price table, static_prices.json, as compiled into the program.

#include <string_view>

namespace tolvar::pricing {

/// The file's bytes, unchanged (UTF-8 JSON). The view lives as long as the program.
[[nodiscard]] std::string_view static_prices_text();

}  // namespace tolvar::pricing
