#include "base/os_error.h"

#include <system_error>

#include <fmt/format.h>

namespace tolvar::base {

std::string os_error_text(int code) {
  // The generic category gives strerror's text without strerror's shared buffer.
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

}  // namespace tolvar::base
