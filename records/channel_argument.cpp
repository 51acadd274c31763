/*
 * Reads a channel number from text. The prefixed form is cut down to its digits and handed to the
 * bare-digit reader, so both forms accept the same numbers.
 */
#include "records/channel_argument.h"

#include <algorithm>

namespace tolvar::records {

std::optional<std::uint64_t> channel_number(std::string_view digits) {
  // Sixteen digits hold every channel number, and cannot overflow below.
  constexpr std::size_t kMostDigits = 16;
  if (digits.empty() || digits.size() > kMostDigits ||
      !std::ranges::all_of(digits, [](char digit) { return digit >= '0' && digit <= '9'; }))
    return std::nullopt;
  std::uint64_t number = 0;
  for (char digit : digits)
    number = number * 10 + static_cast<std::uint64_t>(digit - '0');
  // Leading zeros pass, so "0042" gives 42; sixteen nines pass the length check and are refused
  // here.
  if (number == 0 || number > kLargestChannelNumber) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> channel_argument(std::string_view text) {
  if (!text.starts_with(kChannelArgumentPrefix)) return std::nullopt;
  return channel_number(text.substr(kChannelArgumentPrefix.size()));
}

}  // namespace tolvar::records
