#pragma once
// The form of a per-call channel in a command's arguments: "__CHANNEL__:<decimal digits>". The bridge
// reads it to know which calls need the page's event stream, the command layer to open the channel.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvar::records {

/// The text a channel argument carries before its number: "__CHANNEL__:7".
inline constexpr std::string_view kChannelArgumentPrefix = "__CHANNEL__:";

/// The number a channel argument names; nullopt for any other text (no prefix, no digits, anything
/// after them, a number past 64 bits).
[[nodiscard]] std::optional<std::uint64_t> channel_argument(std::string_view text);

}  // namespace tolvar::records
