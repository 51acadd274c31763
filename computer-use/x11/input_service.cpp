/*
 * Answers typing queries without asking the X server, and never returns an error.
 */
#include "computer-use/x11/input_service.h"

#include "base/text/char_boundary.h"

namespace tolvar::computer_use::x11 {

// Room is in scalars, not bytes: U+00E9, two bytes in UTF-8, counts as 1.
std::expected<TypingRoom, std::string> InputService::prepare(std::string_view text) {
  return TypingRoom{.typeable = base::text::count_scalars(text)};
}

std::expected<TypingRead, std::string> InputService::typing_read() {
  return TypingRead{};
}

}  // namespace tolvar::computer_use::x11
