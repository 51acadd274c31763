#pragma once
// The text of an operating-system error as tool messages show it: the system's message followed by the
// error number, "No such file or directory (os error 2)".

#include <string>

namespace tolvar::tools::fs {

/// "{message} (os error {code})" for the errno value `code`. Safe from any thread.
[[nodiscard]] std::string os_error_text(int code);

}  // namespace tolvar::tools::fs
