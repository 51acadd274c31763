#include "records/channel_argument.h"

#include <charconv>
#include <system_error>

namespace tolvar::records {

std::optional<std::uint64_t> channel_argument(std::string_view text) {
  if (!text.starts_with(kChannelArgumentPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kChannelArgumentPrefix.size());
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace tolvar::records
