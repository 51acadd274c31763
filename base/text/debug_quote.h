#pragma once
// The debugging form of a text, as error messages and fixed "debug" texts show it: between double
// quotes, with \" \\ \n \r \t \0 and \u{..} for the other control characters.

#include <string>
#include <string_view>

namespace tolvar::base::text {

/// `text` quoted in its debugging form: "a\"b" for a"b.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace tolvar::base::text
