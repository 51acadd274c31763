#pragma once
// How many messages one page of a session's history may hold: load_session answers pages of at most this
// many, and the page asks for pages of this size. The page's copy is written from this one
// (records/typescript), so the two cannot drift apart.

#include <cstdint>

namespace tolvar::records {

/// The most messages one page of load_session may ask for.
inline constexpr std::uint32_t kMaxMessagePage = 1000;

}  // namespace tolvar::records
