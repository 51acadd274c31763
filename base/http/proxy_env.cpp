#include "base/http/proxy_env.h"

#include <cstdlib>

namespace tolvar::base::http::detail {

std::optional<std::string> upper_case_http_proxy(std::string_view scheme) {
  if (scheme != "http" || std::getenv("http_proxy") != nullptr) return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (upper == nullptr) return std::nullopt;
  return std::string(upper);
}

}  // namespace tolvar::base::http::detail
