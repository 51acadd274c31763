/*
 * Turns one failed model-call attempt into the run's next move. retry_wait asks the fallback
 * engine for an action under the shared state's lock, books the failure in the turn's counts and
 * error lines, and reports it with that action before acting on it, so the front end hears of a
 * delay before it begins. A move to the next model continues at once, a stop ends the run as
 * paused, and a retry first sleeps on the monotonic clock.
 */
#include "agent-core/retry.h"

#include <utility>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/runtime/sleep.h"
#include "fallback/fallback_reason.h"
#include "fallback/provider_error_action.h"

namespace tolvar::agent_core {
namespace {

std::string action_text(const fallback::FallbackAction& action) {
  return std::visit(
      base::Overloaded{
          [](const fallback::action::Retry& retry) { return fmt::format("retry in {} ms", retry.delay_ms); },
          [](const fallback::action::NextModel& next) {
            return fmt::format("next model ({})", fallback::fallback_reason_text(next.reason));
          },
          [](const fallback::action::Stop& stop) { return fmt::format("stop: {}", stop.message); },
      },
      static_cast<const fallback::FallbackAction::variant&>(action));
}

}  // namespace

RetryAnswer retry_wait(const ModelTurnScope& scope, TurnFailures& failures, FailedAttempt failed) {
  const AgentConfig& config = scope.config;
  const std::string key = fallback::entry_key(failed.entry);
  std::uint32_t& count = failures.counts[key];
  fallback::FallbackAction action = config.shared.fallback->with_lock([&](fallback::FallbackState& state) {
    if (failed.origin == ErrorOrigin::MissingClient) return fallback::on_missing_client(state, failed.error);
    return fallback::on_provider_error(state, failed.entry, failed.error, count,
                                       config.runtime.monotonic_clock->now());
  });
  // Raised after the engine has decided, so a first failure is judged with a count of 0 and a
  // second one with 1.
  ++count;
  // The line has to be built before the event below moves the error out of `failed`.
  failures.errors.push_back(
      fmt::format("{}: {} {}", key, records::debug_name(failed.error.kind), failed.error.message));

  scope.sink.send_event(records::agent_event::ProviderError{.provider = failed.entry.provider,
                                                            .model = failed.entry.model,
                                                            .error = std::move(failed.error),
                                                            .action = action_text(action)});

  if (std::holds_alternative<fallback::action::NextModel>(action)) return ContinueTurn{};
  if (auto* stop = std::get_if<fallback::action::Stop>(&action))
    return records::RunOutcome(records::run_outcome::Paused{std::move(stop->message)});
  auto delay = std::chrono::milliseconds(std::get<fallback::action::Retry>(action).delay_ms);
  if (base::runtime::sleep_for(*config.runtime.monotonic_clock, delay, scope.token)) return ContinueTurn{};
  // The sleep was cut short by the token; the latch tells which kind of stop it was.
  if (config.shared.estop_latch->latched()) return records::RunOutcome(records::run_outcome::EStopped{});
  return records::RunOutcome(records::run_outcome::Cancelled{});
}

}  // namespace tolvar::agent_core
