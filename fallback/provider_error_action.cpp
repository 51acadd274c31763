/*
 * Turns a failed model call into a Retry, NextModel or Stop and records in the shared
 * FallbackState what the failure taught. on_provider_error first offers a retry for an entry's
 * first transient failure, then applies the fallback switch, and only then marks the state by
 * error kind. A retry or a stop therefore leaves the state as it was. The marks are instants
 * computed from the `now` passed in, so the caller must use one monotonic clock throughout.
 */
#include "fallback/provider_error_action.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace tolvar::fallback {
namespace {

using records::Capability;
using records::ProviderErrorKind;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultRetryDelayMs = 1000;
// The remainder is 0 to 249, so the longest delay is 10000 + 249 = 10249 ms.
constexpr std::uint64_t kJitterSpanMs = 250;
constexpr std::chrono::seconds kInsufficientCreditsCooldown = 1800s;
constexpr std::chrono::seconds kProviderBlockCooldown = 86400s;  // spend limit, refused key

// Kinds that are retried once before they count against the entry; each of them also has a case in
// on_provider_error that cools the entry down.
bool is_transient(ProviderErrorKind kind) {
  switch (kind.code()) {
    case ProviderErrorKind::RateLimited:
    case ProviderErrorKind::Overloaded:
    case ProviderErrorKind::Server:
    case ProviderErrorKind::Network:
    case ProviderErrorKind::Timeout:
    case ProviderErrorKind::Interrupted:
      return true;
    default:
      return false;
  }
}

std::uint64_t retry_delay_ms(const FallbackState& state, const records::ProviderErrorInfo& error,
                             MonoTime now) {
  // A missing retry-after is an empty optional, which is not equal to 0, so it goes on to the
  // default of 1000 ms.
  if (error.retry_after_ms == 0) return 0;
  // The cap is applied before the jitter is added, so even the largest 64-bit retry-after cannot
  // overflow the sum.
  std::uint64_t base =
      error.retry_after_ms ? std::min(*error.retry_after_ms, kMaxRetryDelayMs) : kDefaultRetryDelayMs;
  // Calling an empty std::function would throw, so a state without a jitter source gets none.
  std::uint64_t jitter = state.jitter ? state.jitter(now) % kJitterSpanMs : 0;
  return base + jitter;
}

// 120 s doubled with every earlier cooling failure of the entry, at most 1800 s (from the fifth on).
void cool_down_model(FallbackState& state, const records::ChainEntry& entry, MonoTime now) {
  // The first failure creates the record here with a count of 0.
  ModelCooldown& record = state.model_cooldowns[entry_key(entry)];
  // The count is read before it is raised: 0 gives 120 s, 3 gives 960 s, and 4 gives 1920 s, cut
  // to 1800 s. Limiting the shift to 10 keeps it below the width of the type, beyond which a shift
  // is undefined.
  std::uint64_t seconds =
      std::min<std::uint64_t>(std::uint64_t{120} << std::min<std::uint32_t>(record.failures, 10), 1800);
  // Stops at the maximum, since wrapping to 0 would bring the cool-down back to 120 s.
  if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
  record.until = now + std::chrono::seconds(seconds);
}

// Replaces the provider's instant, even a later one.
void cool_down_provider(FallbackState& state, records::ProviderId provider, MonoTime now,
                        std::chrono::seconds duration) {
  state.provider_cooldowns[provider] = now + duration;
}

// Only the refused capability is written, so what was learned earlier about the other one stays.
void learn_missing(FallbackState& state, const records::ChainEntry& entry, Capability capability) {
  records::ModelCaps& caps = state.learned_caps[entry_key(entry)];
  if (capability == Capability::Tools)
    caps.tools = false;
  else
    caps.vision = false;
}

// Each NextModel answer in these functions is made here, which keeps last_reason in step with the
// reason the caller receives.
FallbackAction next_model(FallbackState& state, FallbackReason reason) {
  state.last_reason = reason;
  return action::NextModel{reason};
}

FallbackAction stop_fallback_off(const records::ProviderErrorInfo& error) {
  return action::Stop{fmt::format("{} (fallback on errors is off)", error.message)};
}

}  // namespace

FallbackAction on_provider_error(FallbackState& state, const records::ChainEntry& entry,
                                 const records::ProviderErrorInfo& error, std::uint32_t earlier_failures,
                                 MonoTime now) {
  const ProviderErrorKind kind = error.kind;
  // Comes before the switch for fallback on errors, so a first transient failure is retried even
  // with fallback off.
  if (is_transient(kind) && earlier_failures == 0) return action::Retry{retry_delay_ms(state, error, now)};
  // A cancellation is exempt so that it stops with its plain message, without the note about
  // fallback.
  if (kind != ProviderErrorKind::Cancelled && !state.config.fallback_on_error)
    return stop_fallback_off(error);

  switch (kind.code()) {
    case ProviderErrorKind::RateLimited:
      cool_down_model(state, entry, now);
      return next_model(state, FallbackReason::RateLimited);
    case ProviderErrorKind::Overloaded:
      cool_down_model(state, entry, now);
      return next_model(state, FallbackReason::Overloaded);
    case ProviderErrorKind::Server:
    case ProviderErrorKind::Interrupted:
      cool_down_model(state, entry, now);
      return next_model(state, FallbackReason::ServerError);
    case ProviderErrorKind::Network:
    case ProviderErrorKind::Timeout:
      cool_down_model(state, entry, now);
      return next_model(state, FallbackReason::NetworkError);
    case ProviderErrorKind::InsufficientCredits:
      cool_down_provider(state, entry.provider, now, kInsufficientCreditsCooldown);
      return next_model(state, FallbackReason::InsufficientCredits);
    case ProviderErrorKind::SpendLimit:
      cool_down_provider(state, entry.provider, now, kProviderBlockCooldown);
      return next_model(state, FallbackReason::SpendLimitReached);
    case ProviderErrorKind::Auth:
      cool_down_provider(state, entry.provider, now, kProviderBlockCooldown);
      return next_model(state, FallbackReason::AuthenticationFailed);
    case ProviderErrorKind::ContextTooLong:
      // The mark lasts until begin_run clears the set, and inserting the same key twice has no
      // effect.
      state.context_too_long.insert(entry_key(entry));
      return next_model(state, FallbackReason::ContextTooLong);
    case ProviderErrorKind::Unsupported:
      if (kind.capability() == Capability::Tools) {
        learn_missing(state, entry, Capability::Tools);
        return next_model(state, FallbackReason::ModelLacksToolSupport);
      }
      // Any capability other than Tools ends up here and is recorded as missing vision.
      learn_missing(state, entry, Capability::Vision);
      return next_model(state, FallbackReason::ModelLacksImageInput);
    case ProviderErrorKind::Moderation:
      // The entry stays selectable: another model may well accept what this one refused.
      if (state.config.next_on_moderation) return next_model(state, FallbackReason::Moderation);
      return action::Stop{error.message};
    case ProviderErrorKind::BadRequest:
    case ProviderErrorKind::Cancelled:
    case ProviderErrorKind::Decode:
      return action::Stop{error.message};
  }
  // Reached only when the code matches no case above; the turn then stops without a mark.
  return action::Stop{error.message};
}

// Takes no entry and no time because it sets no cool-down; last_reason is all it writes.
FallbackAction on_missing_client(FallbackState& state, const records::ProviderErrorInfo& error) {
  if (!state.config.fallback_on_error) return stop_fallback_off(error);
  return next_model(state, FallbackReason::AuthenticationFailed);
}

}  // namespace tolvar::fallback
