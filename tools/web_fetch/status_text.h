#pragma once
// How web_fetch writes an HTTP status: the code and its reason phrase from a fixed table, whatever
// phrase the server sent.

#include <string>

namespace tolvar::tools::web_fetch {

/// "200 OK", "404 Not Found", "418 I'm a teapot"; a code the table does not know reads
/// "299 <unknown status code>".
[[nodiscard]] std::string status_text(int status);

}  // namespace tolvar::tools::web_fetch
