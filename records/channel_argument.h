#pragma once
// The numbers of a page's per-call channels, and the form a channel takes among a command's arguments:
// "__CHANNEL__:<decimal digits>". A page numbers its channels itself, with numbers its script can write
// exactly (1 to 2^53 - 1); the bridge reads them in a call's arguments (to know which calls need the page's
// event stream) and in its X-Reply-Channel header, the command layer in the arguments to open the channel.
// The page's copy of the prefix is written from this one (records/typescript).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvar::records {

/// The text a channel argument carries before its number: "__CHANNEL__:7".
inline constexpr std::string_view kChannelArgumentPrefix = "__CHANNEL__:";
/// The largest channel number: the largest whole number a page's script holds exactly.
inline constexpr std::uint64_t kLargestChannelNumber = (std::uint64_t{1} << 53) - 1;

/// The channel number `digits` names: decimal digits only, from 1 to kLargestChannelNumber; nullopt for
/// any other text.
[[nodiscard]] std::optional<std::uint64_t> channel_number(std::string_view digits);

/// The number a channel argument names (the prefix, then a channel number); nullopt for any other text.
[[nodiscard]] std::optional<std::uint64_t> channel_argument(std::string_view text);

}  // namespace tolvar::records
