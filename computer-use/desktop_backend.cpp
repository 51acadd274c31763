/*
 * Default answers for a backend that types without preparation: the whole text, counted in Unicode
 * scalar values, is typeable, and there is nothing to wait for.
 */
#include "computer-use/desktop_backend.h"

#include "base/text/char_boundary.h"

namespace tolvar::computer_use {

std::expected<TypingRoom, std::string> DesktopBackend::prepare_typing(const std::string& text) {
  return TypingRoom{.typeable = base::text::count_scalars(text)};
}

std::expected<TypingRead, std::string> DesktopBackend::typing_read() {
  return TypingRead{};
}

}  // namespace tolvar::computer_use
