#pragma once
// The text of an operating-system error as messages show it: the system's message followed by the
// error number, "No such file or directory (os error 2)".

#include <string>

namespace tolvar::base {

/// "{message} (os error {code})" for the errno value `code`. Safe from any thread.
[[nodiscard]] std::string os_error_text(int code);

}  // namespace tolvar::base
