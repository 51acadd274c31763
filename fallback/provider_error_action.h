#pragma once
// The fallback engine's answer to a failed model call: wait and call the same entry again, move on to
// another entry (after marking what the failure taught), or stop the turn.

#include <cstdint>
#include <string>
#include <variant>

#include "fallback/fallback_reason.h"
#include "fallback/fallback_state.h"
#include "records/fallback_config.h"
#include "records/provider_error.h"

namespace tolvar::fallback {

namespace action {

/// Wait `delay_ms`, then call the same entry again.
struct Retry {
  std::uint64_t delay_ms = 0;
  bool operator==(const Retry&) const = default;
};

/// Select again; the state now excludes the failed entry (except after a moderation refusal).
struct NextModel {
  FallbackReason reason = FallbackReason::PrimaryCoolingDown;
  bool operator==(const NextModel&) const = default;
};

/// End the turn with `message`.
struct Stop {
  std::string message{};
  bool operator==(const Stop&) const = default;
};

}  // namespace action

struct FallbackAction : std::variant<action::Retry, action::NextModel, action::Stop> {
  using variant::variant;
};

/// The most a provider's retry-after is honoured, in milliseconds.
inline constexpr std::uint64_t kMaxRetryDelayMs = 10'000;

/// The answer to `error` from `entry` at `now`. `earlier_failures` counts the entry's failures earlier
/// in the current turn: only the first failure of a transient kind (rate limit, overload, server,
/// network, time-out, broken stream) is retried. Otherwise, with fallback on errors on, the failure
/// cools the entry or its provider down, or teaches a missing capability or an overflowed context,
/// and the answer is NextModel with its reason (recorded as `last_reason`); refused requests,
/// cancellations and undecodable replies stop the turn. Never fails and never waits.
[[nodiscard]] FallbackAction on_provider_error(FallbackState& state, const records::ChainEntry& entry,
                                               const records::ProviderErrorInfo& error,
                                               std::uint32_t earlier_failures, MonoTime now);

/// The answer when the entry's provider has no client in the current run (no API key was configured),
/// `error` being the Auth error the turn reports for it. Like a refused key it moves on ("authentication
/// failed") or, with fallback on errors off, stops; but it blocks nothing in the shared state: the run
/// passes over the provider from then on by itself (select_chain_entry's `without_client`), so other
/// runs keep using their keys and a key set later is used by the next run.
[[nodiscard]] FallbackAction on_missing_client(FallbackState& state, const records::ProviderErrorInfo& error);

}  // namespace tolvar::fallback
