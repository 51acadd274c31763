#pragma once
// Context trimming: the copy of the conversation sent with each model turn. Tool results keep only the
// newest screenshots of the whole conversation and a head and tail of very long texts; everything else,
// the user's own images included, is sent as stored. The stored conversation is never changed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records/message.h"

namespace tolvar::agent_core {

/// A tool-result text longer than this many bytes is cut to a head and a tail.
inline constexpr std::size_t kTrimThresholdBytes = 12'288;
/// At most this many bytes of a cut text are kept from its start...
inline constexpr std::size_t kTrimHeadBytes = 8'192;
/// ...and at most this many from its end.
inline constexpr std::size_t kTrimTailBytes = 4'096;
/// What an image older than the kept ones becomes.
inline constexpr std::string_view kScreenshotOmitted = "[screenshot omitted]";

/// A copy of `conversation` in which, inside tool results only, every image but the `keep_images`
/// newest (counted over the whole conversation, from the last part of the last message backwards) is
/// replaced by a text "[screenshot omitted]", and every text longer than 12,288 bytes becomes its first
/// 8,192 bytes, a line "[… {n} bytes omitted …]" and its last 4,096 bytes (both cuts moved to character
/// boundaries, the head's back, the tail's forward).
[[nodiscard]] std::vector<records::Message> trim_context(const std::vector<records::Message>& conversation,
                                                         std::uint64_t keep_images);

}  // namespace tolvar::agent_core
