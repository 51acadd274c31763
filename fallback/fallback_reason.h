#pragma once
// FallbackReason: why a turn runs on another chain entry than the first, with the texts the run
// events and stored messages carry.

#include <cstdint>
#include <string_view>

namespace tolvar::fallback {

enum class FallbackReason : std::uint8_t {
  BudgetNearLimit,        // "budget near limit": the budget downgrade of a selection
  RateLimited,            // "rate limited"
  Overloaded,             // "overloaded"
  ServerError,            // "server error": a server failure or a broken stream
  NetworkError,           // "network error": a failed connection or a time-out
  InsufficientCredits,    // "insufficient credits"
  SpendLimitReached,      // "spend limit reached"
  AuthenticationFailed,   // "authentication failed": a refused key, or a provider without one
  ContextTooLong,         // "context too long"
  ModelLacksToolSupport,  // "model lacks tool support"
  ModelLacksImageInput,   // "model lacks image input"
  Moderation,             // "moderation"
  PrimaryCoolingDown,     // "primary cooling down": past the first entry with no reason recorded
};

/// The user-visible text: "budget near limit", "rate limited", ...
[[nodiscard]] std::string_view fallback_reason_text(FallbackReason reason);

}  // namespace tolvar::fallback
