#pragma once
// What follows a failed model-call attempt: the fallback engine decides between waiting and calling the
// same chain entry again, moving on to another entry, and stopping; the failure is added to the turn's
// error lines and reported to the front end as a provider_error event.

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "agent-core/model_turn.h"
#include "records/fallback_config.h"
#include "records/provider_error.h"
#include "records/run_outcome.h"

namespace tolvar::agent_core {

/// Failures of each chain entry (by entry key) during one turn.
using AttemptCounts = std::map<std::string, std::uint32_t>;

/// The failures of one turn so far.
struct TurnFailures {
  AttemptCounts counts{};
  /// One line per failed attempt, in order: "{entry key}: {kind} {message}".
  std::vector<std::string> errors{};
};

/// What the attempt's error is.
enum class ErrorOrigin {
  /// The provider (or its stream) failed.
  Provider,
  /// The entry's provider has no client (no API key): the engine moves on without blocking the
  /// provider in the shared state; the run itself passes over it from then on.
  MissingClient,
};

/// Go on with the next attempt.
struct ContinueTurn {
  bool operator==(const ContinueTurn&) const = default;
};

/// Continue, or the outcome that ends the run.
using RetryAnswer = std::variant<ContinueTurn, records::RunOutcome>;

/// One failed attempt: the entry it called and what went wrong.
struct FailedAttempt {
  records::ChainEntry entry{};
  records::ProviderErrorInfo error{};
  ErrorOrigin origin = ErrorOrigin::Provider;
};

/// Asks the fallback engine (under its lock) what to do about the failed attempt, with the entry's
/// earlier failures in this turn; counts the failure in `failures` and adds its error line; sends
/// provider_error with the action ("retry in {} ms", "next model ({})", "stop: {}"); then continues
/// (next model, or after the retry delay on the runtime's monotonic clock) or ends the run: paused with
/// the engine's message, or cancelled / e_stopped (latch first) when the scope's token stops during the
/// delay.
[[nodiscard]] RetryAnswer retry_wait(const ModelTurnScope& scope, TurnFailures& failures,
                                     FailedAttempt failed);

}  // namespace tolvar::agent_core
