/*
 * Carries one model turn from the request to a finished answer or an outcome that ends the run.
 * Estimates are made once; each attempt then takes its own view of prices and budgets, has the
 * fallback engine choose an entry, and streams from that entry's provider into the event sink. A
 * failed attempt goes through the retry step, which either lets the loop go on or ends the turn.
 * The run's memory, holding the last announced model and the providers without a client, and the
 * list of failures carry knowledge from one attempt to the next.
 */
#include "agent-core/model_turn.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent-core/budget_checks.h"
#include "agent-core/retry.h"
#include "agent-core/usage_recording.h"
#include "base/overloaded.h"
#include "fallback/fallback_reason.h"
#include "pricing/cost.h"
#include "providers/error_classification.h"
#include "providers/estimates.h"
#include "records/provider_id.h"
#include "usage/budget_check.h"
#include "usage/output_estimate.h"

namespace tolvar::agent_core {
namespace {

using records::ProviderErrorKind;
using records::RunOutcome;
namespace ev = providers::event;

// What a turn works out once, before its first attempt.
struct TurnPlan {
  // Sizes the context an entry must offer, feeds the cost projections, and is charged as the input
  // of a call that breaks off.
  std::uint64_t prompt_estimate = 0;
  std::uint32_t image_count = 0;
  fallback::SelectionNeeds needs{};
  // Output tokens assumed when a cost is projected before the call; the actual output is not known
  // by then.
  std::uint64_t output_estimate = 0;
};

// What one attempt prices and weighs its budgets with, taken at its start: a refresh of the prices or
// a change of the budgets meanwhile reaches the next attempt.
struct AttemptView {
  CallRecord call{};
  std::shared_ptr<const pricing::PriceTable> prices{};
  usage::BudgetContext budgets{};
};

// An attempt whose chain entry is chosen: what its remaining steps read.
struct Attempt {
  // The three references point at objects of the running turn and attempt, so an Attempt must not
  // be kept beyond run_attempt.
  const ModelTurnScope& scope;
  const TurnPlan& plan;
  const AttemptView& view;
  records::ChainEntry entry{};
};

// What one attempt's stream gave.
struct StreamReading {
  std::string text;
  std::vector<records::ToolCall> tool_calls;
  std::optional<ev::Done> done;
  std::optional<records::ProviderErrorInfo> error;
  // Set by any text, reasoning or tool-call delta. It decides whether a failed attempt is recorded
  // as usage and whether the sink is told to reset.
  bool streamed = false;
};

StreamReading read_stream(providers::ChatStream& stream, std::stop_token token, RunEventSink& sink) {
  StreamReading reading;
  // Reading with the run's token as well: a provider that is slow to notice the stop cannot hold the
  // run, and the attempt then counts as cancelled all the same.
  while (std::optional<providers::StreamItem> item = stream.next(token)) {
    if (auto* error = std::get_if<records::ProviderErrorInfo>(&*item)) {
      // Reading goes on after an error until the stream itself ends, so a later error replaces an
      // earlier one.
      reading.error = std::move(*error);
      continue;
    }
    auto& event = std::get<providers::StreamEvent>(*item);
    std::visit(base::Overloaded{
                   [&](ev::TextDelta& delta) {
                     reading.streamed = true;
                     // The text is copied into the reading before the next line moves it to the
                     // event; the other way round the reading would miss it.
                     reading.text += delta.text;
                     sink.send_event(records::agent_event::TextDelta{std::move(delta.text)});
                   },
                   [&](ev::ReasoningDelta& delta) {
                     // Reasoning is passed on but not collected. If the call breaks off, it makes
                     // the call count as streamed, yet adds nothing to the output estimate, which
                     // is taken from the text alone.
                     reading.streamed = true;
                     sink.send_event(records::agent_event::ReasoningDelta{std::move(delta.text)});
                   },
                   [&](ev::ToolCallDelta&) { reading.streamed = true; },
                   [&](ev::ToolCall& call) { reading.tool_calls.push_back(std::move(call.call)); },
                   [&](ev::Done& done) { reading.done = std::move(done); },
               },
               static_cast<providers::StreamEvent::variant&>(event));
  }
  return reading;
}

std::uint32_t request_image_count(const providers::ChatRequest& request) {
  std::uint32_t images = 0;
  for (const records::Message& message : request.messages)
    for (const records::Part& part : message.parts)
      images += providers::count_images(part);
  return images;
}

TurnPlan plan_turn(const AgentConfig& config, const providers::ChatRequest& request) {
  // The request stays the same over all attempts, so these figures are worked out once and every
  // entry is weighed with the same ones.
  const std::uint64_t prompt_estimate = providers::estimate_prompt_tokens(request);
  const std::uint32_t image_count = request_image_count(request);
  return TurnPlan{
      .prompt_estimate = prompt_estimate,
      .image_count = image_count,
      .needs = selection_needs(prompt_estimate, !request.tools.empty(), image_count),
      .output_estimate = usage::estimate_output_tokens(*config.shared.usage_store, config.limits.max_tokens),
  };
}

RunOutcome stopped_outcome(const AgentConfig& config) {
  // The latch is asked first, so a run whose token was stopped while the emergency stop is latched
  // reports the emergency stop and not a plain cancel.
  if (config.shared.estop_latch->latched()) return records::run_outcome::EStopped{};
  return records::run_outcome::Cancelled{};
}

// Why no further attempt starts, if it does not: the attempts are used up, or the run was stopped.
std::optional<RunOutcome> attempt_barred(const ModelTurnScope& scope, std::uint32_t attempts_made,
                                         const TurnFailures& failures) {
  const AgentConfig& config = scope.config;
  // Checked before the stops: a run that has used up its attempts pauses even if it was stopped as
  // well. With a limit of 4, counts 0 to 3 let an attempt start and 4 gives "4 attempts failed: "
  // and the errors joined by " | ". A limit of 0 pauses before the first attempt.
  if (attempts_made >= config.limits.max_attempts)
    return records::run_outcome::Paused{
        fmt::format("{} attempts failed: {}", config.limits.max_attempts, fmt::join(failures.errors, " | "))};
  if (config.shared.estop_latch->latched()) return records::run_outcome::EStopped{};
  if (scope.token.stop_requested()) return records::run_outcome::Cancelled{};
  return std::nullopt;
}

AttemptView take_attempt_view(const ModelTurnScope& scope) {
  const SharedServices& shared = scope.config.shared;
  // The call record's instant serves the whole attempt: it dates the budget windows and picks the
  // rates for the projections. The snapshot is held by shared pointer, so the table lives as long
  // as the view.
  AttemptView view{.call = new_call_record(scope.config, scope.identity),
                   .prices = shared.prices->snapshot()};
  view.budgets = shared.budget_context->copy();
  return view;
}

// Chooses the attempt's entry under the fallback lock. What the budgets have spent is read before the
// lock is taken: the store may wait, and nothing waits under that lock (the probe only computes).
std::expected<fallback::ChainSelection, fallback::FallbackError> select_entry(const ModelTurnScope& scope,
                                                                              const TurnPlan& plan,
                                                                              const AttemptView& view) {
  const SharedServices& shared = scope.config.shared;
  // Stays empty when the store cannot be read. The probe then raises no objection, so a store
  // failure does not keep the run from choosing a model.
  std::optional<usage::BudgetSpending> spending;
  if (auto read = usage::read_budget_spending(view.budgets, *shared.usage_store, usage_context(view.call)))
    spending = std::move(*read);
  // Oracle and probe only refer to the view and the spending; both are used up inside the locked
  // call below, before those go out of scope.
  PriceOracle oracle(*view.prices);
  TurnBudgetProbe probe({.prices = *view.prices,
                         .budgets = view.budgets,
                         .spending = spending,
                         .prompt_tokens = plan.prompt_estimate,
                         .output_tokens = plan.output_estimate,
                         .at = view.call.at});
  // The providers already found to have no client are handed over with the state, so a selection
  // after such a failure can pass over them.
  return shared.fallback->with_lock([&](fallback::FallbackState& state) {
    return fallback::select_chain_entry(state, plan.needs, oracle, probe,
                                        scope.config.runtime.monotonic_clock->now(),
                                        scope.memory.providers_without_client);
  });
}

std::string no_model_detail(const fallback::FallbackError& error, const std::vector<std::string>& errors) {
  std::string text = fallback::fallback_error_debug(error);
  // On a first attempt there are no earlier failures, and the engine's own reason stands alone.
  if (errors.empty()) return text;
  return fmt::format("{}; errors: {}", text, fmt::join(errors, " | "));
}

std::string budget_reached_detail(const ModelTurnScope& scope, const AttemptView& view) {
  // No entry was chosen, so there is no call to price: the budgets are checked again with a cost
  // of 0 and OpenRouter as the provider. The text therefore shows amounts spent, without a
  // projection. It is empty when the check fails or no budget has reached its soft amount; the
  // outcome is still BudgetReached.
  auto statuses = usage::check_budgets(view.budgets, *scope.config.shared.usage_store,
                                       usage_context(view.call), records::ProviderId::OpenRouter, 0.0);
  if (!statuses) return "";
  return fmt::format("{}", fmt::join(format_budget_limits(*statuses), ", "));
}

RunOutcome selection_failed(const ModelTurnScope& scope, const AttemptView& view,
                            const fallback::FallbackError& error, const TurnFailures& failures) {
  if (error.kind == fallback::FallbackError::Kind::BudgetReached)
    return records::run_outcome::BudgetReached{budget_reached_detail(scope, view)};
  return records::run_outcome::NoModel{no_model_detail(error, failures.errors)};
}

bool any_budget_near(const std::vector<records::BudgetStatus>& statuses) {
  return std::ranges::any_of(
      statuses, [](const records::BudgetStatus& s) { return s.level != records::BudgetLevel::Ok; });
}

// A warning only: the call goes ahead whatever the statuses, and a failed check says nothing.
void warn_if_budgets_near(const Attempt& attempt) {
  const AttemptView& view = attempt.view;
  // Projected from the same estimates, prices and instant as in the selection, now for the chosen
  // entry. The spending is read afresh from the store, so the statuses can differ from those the
  // probe saw.
  const double cost =
      pricing::projected_cost(*view.prices, attempt.entry.provider, attempt.entry.model,
                              attempt.plan.prompt_estimate, attempt.plan.output_estimate, view.call.at);
  auto statuses = usage::check_budgets(view.budgets, *attempt.scope.config.shared.usage_store,
                                       usage_context(view.call), attempt.entry.provider, cost);
  if (statuses && any_budget_near(*statuses))
    attempt.scope.sink.send_event(records::agent_event::BudgetWarning{std::move(*statuses)});
}

// Sends model_switched when the entry differs from the one the run used last.
void announce_model(const Attempt& attempt, const std::optional<std::string>& reason) {
  RunTurnMemory& memory = attempt.scope.memory;
  std::string key = fallback::entry_key(attempt.entry);
  // The key lives in the run's memory and not in the turn's, so neither a retry nor a later turn
  // on the same model announces it again.
  if (memory.last_model_key == key) return;
  attempt.scope.sink.send_event(
      records::agent_event::ModelSwitched{.from = memory.last_model_key, .to = key, .reason = reason});
  // Updated after the event, which still needs the old key as `from`, and copies the new one
  // before it is moved away here.
  memory.last_model_key = std::move(key);
}

// The failure of an entry whose provider the run has no client for; the run passes over the provider
// from now on.
FailedAttempt missing_client(const Attempt& attempt) {
  // Without this entry in the set, the next selection could choose the same provider again and use
  // up the remaining attempts on it.
  attempt.scope.memory.providers_without_client.insert(attempt.entry.provider);
  const auto& reasons = attempt.scope.config.unavailable_providers;
  // A reason noted at launch takes precedence over the general text about a missing key. The
  // origin set below lets the retry step tell this failure from one that came out of a call.
  const auto reason = reasons.find(attempt.entry.provider);
  return FailedAttempt{
      .entry = attempt.entry,
      .error = providers::make_provider_error(
          ProviderErrorKind::Auth, reason != reasons.end()
                                       ? reason->second
                                       : fmt::format("provider {} is not configured (no API key)",
                                                     records::provider_id_text(attempt.entry.provider))),
      .origin = ErrorOrigin::MissingClient,
  };
}

StreamReading stream_from(const Attempt& attempt, const providers::ChatProvider& client,
                          const providers::ChatRequest& request,
                          std::optional<records::OpenRouterRouting> routing) {
  // Works on a copy, because the caller's request is used again unchanged by the next attempt,
  // which may go to another model with other routing.
  providers::ChatRequest attempt_request = request;
  attempt_request.model = attempt.entry.model;
  attempt_request.openrouter = std::move(routing);
  // The token goes to the client as well as to the reading loop, so a stop can reach both the call
  // and the wait for its next item.
  providers::ChatStream stream = client.stream_chat(std::move(attempt_request), attempt.scope.token);
  return read_stream(stream, attempt.scope.token, attempt.scope.sink);
}

TurnResult finished_turn(const Attempt& attempt, StreamReading reading, std::optional<std::string> reason) {
  // Requires reading.done to be set, which run_attempt tests before calling; dereferencing an
  // empty optional would be undefined.
  return TurnResult{.usage = reading.done->usage,
                    .model_requested = attempt.entry.model,
                    .provider = attempt.entry.provider,
                    .text = std::move(reading.text),
                    .tool_calls = std::move(reading.tool_calls),
                    .model_actual = std::move(reading.done->model),
                    .fallback_reason = std::move(reason),
                    .usage_reported = reading.done->usage_reported};
}

// Records a call that broke off after something was streamed, charged the whole prompt and the text so
// far as estimated; returns the usage event's id.
std::string record_broken_off_call(const Attempt& attempt, std::string_view text, std::string note) {
  const AgentConfig& config = attempt.scope.config;
  // No final usage arrived, so the counts are estimates and marked as such: the whole prompt, plus
  // the tokens estimated from the bytes of text received. The requested model also stands in as
  // the actual one, since no completion named another.
  records::NormalizedUsage partial{.input_tokens = attempt.plan.prompt_estimate,
                                   .output_tokens = providers::estimate_text_tokens(text.size()),
                                   .image_count = attempt.plan.image_count,
                                   .cost_source = records::CostSource::Estimated};
  partial = pricing::compute_cost(*attempt.view.prices, attempt.entry.provider, attempt.entry.model,
                                  attempt.entry.model, std::move(partial), config.runtime.utc_clock->now());
  // The event has no message id because a broken-off call leaves no finished message to attach it
  // to.
  return record_usage(config, attempt.scope.identity,
                      storage::UsageEvent{.message_id = std::nullopt,
                                          .provider = attempt.entry.provider,
                                          .model_requested = attempt.entry.model,
                                          .model_actual = attempt.entry.model,
                                          .usage = std::move(partial),
                                          .fallback_reason = std::move(note)});
}

// The turn's answer to a retry: go on (nullopt) or end with the outcome.
std::optional<TurnOutcome> after_retry(RetryAnswer answer) {
  // A retry answer holding an outcome ends the turn; any other answer means the wait is over and
  // another attempt may start.
  if (auto* outcome = std::get_if<RunOutcome>(&answer)) return std::move(*outcome);
  return std::nullopt;
}

// One attempt: choose an entry, warn about the budgets, announce a switch of model, stream from the
// entry's provider. Gives the turn's outcome, or nullopt when the turn goes on with another attempt.
std::optional<TurnOutcome> run_attempt(const ModelTurnScope& scope, const providers::ChatRequest& request,
                                       const TurnPlan& plan, TurnFailures& failures) {
  const AttemptView view = take_attempt_view(scope);
  auto selection = select_entry(scope, plan, view);
  // A failed selection ends the turn at once, without the retry step, whatever attempts are left.
  if (!selection) return selection_failed(scope, view, selection.error(), failures);
  const Attempt attempt{.scope = scope,
                        .plan = plan,
                        .view = view,
                        .entry = {.provider = selection->provider, .model = selection->model}};

  warn_if_budgets_near(attempt);
  std::optional<std::string> reason;
  if (selection->reason) reason = std::string(fallback::fallback_reason_text(*selection->reason));
  announce_model(attempt, reason);

  auto client = scope.config.providers.find(attempt.entry.provider);
  // A null pointer in the map is treated like a missing entry. The switch of model has been
  // announced by now, but no step has started, so the sink sees StepStarted only for entries with
  // a client.
  if (client == scope.config.providers.end() || !client->second)
    return after_retry(retry_wait(scope, failures, missing_client(attempt)));

  scope.sink.send_event(records::agent_event::StepStarted{.step = scope.step,
                                                          .provider = attempt.entry.provider,
                                                          .model = attempt.entry.model,
                                                          .fallback_reason = reason});
  StreamReading reading = stream_from(attempt, *client->second, request, std::move(selection->openrouter));
  // Success needs a completion and no error. If a stream gives both, the error wins and the
  // attempt is treated as broken off.
  if (reading.done && !reading.error) return finished_turn(attempt, std::move(reading), std::move(reason));

  // A stream that simply ends, with neither completion nor error, is turned into an interruption,
  // so the steps below have one error to work with.
  records::ProviderErrorInfo error =
      reading.error ? std::move(*reading.error)
                    : providers::make_provider_error_str(ProviderErrorKind::Interrupted,
                                                         "stream ended without completion");
  // The token is asked too, because a stream cut short by a stop may end silently or with some
  // other kind of error. Such an attempt must not be retried.
  const bool cancelled = error.kind == ProviderErrorKind::Cancelled || scope.token.stop_requested();
  // An attempt that failed before any delta arrived records no usage and sends no reset; it goes
  // straight to the stop or retry decision.
  if (reading.streamed) {
    std::string note = cancelled ? std::string("cancelled")
                                 : fmt::format("interrupted: {}", records::debug_name(error.kind));
    // Comes before the reconciliation, which needs the id of the recorded event. The client is
    // passed as a shared pointer, since that work can outlive the run. The error is moved only at
    // the very end, because its generation id and message are still read here.
    std::string event_id = record_broken_off_call(attempt, reading.text, std::move(note));
    spawn_usage_reconcile(scope.config, client->second, error.generation_id, std::move(event_id));
    // The deltas already sent belong to an attempt that will not finish, and a next one may stream
    // from the beginning. After a cancel no attempt follows, so no reset is sent.
    if (!cancelled) scope.sink.send_event(records::agent_event::StreamReset{error.message});
  }
  if (cancelled) return stopped_outcome(scope.config);
  return after_retry(retry_wait(scope, failures, {.entry = attempt.entry, .error = std::move(error)}));
}

}  // namespace

CallRecord new_call_record(const AgentConfig& config, const RunIdentity& identity) {
  // Reads the clock on every call, so the record is made once per attempt and passed along instead
  // of being built again where it is needed.
  return CallRecord{.session_id = identity.session_id,
                    .run_id = identity.run_id,
                    .at = config.runtime.utc_clock->now(),
                    .utc_offset = config.utc_offset};
}

usage::UsageContext usage_context(const CallRecord& call) {
  return usage::UsageContext{.session_id = call.session_id,
                             .run_id = call.run_id,
                             .now = call.at,
                             .local_offset = std::chrono::seconds(call.utc_offset)};
}

fallback::SelectionNeeds selection_needs(std::uint64_t prompt_estimate, bool has_tools,
                                         std::uint32_t image_count) {
  // The 15 percent on top leave room for an estimate that is too low. The product is cut and not
  // rounded: 10 gives 11.5 and so 11.
  double product = static_cast<double>(prompt_estimate) * 1.15;
  std::uint64_t min_ctx = 0;
  // Converting a double outside the integer's range is undefined, so such values are held at the
  // maximum. The bound is 2^64 itself because the largest 64-bit integer has no exact double and
  // would round up to it.
  if (product >= 18446744073709551616.0)  // 2^64
    min_ctx = std::numeric_limits<std::uint64_t>::max();
  else if (product > 0)
    min_ctx = static_cast<std::uint64_t>(product);
  return {.min_ctx = min_ctx, .needs_tools = has_tools, .needs_vision = image_count > 0};
}

TurnOutcome stream_model_turn(const ModelTurnScope& scope, const providers::ChatRequest& request) {
  const TurnPlan plan = plan_turn(scope.config, request);
  // Lives for the whole turn, so the final pause or no-model text can list the errors of all
  // earlier attempts.
  TurnFailures failures;
  // The loop has no condition of its own: it ends when a new attempt is barred or an attempt gives
  // an outcome. Since a successful attempt returns, the counter equals the number of failed ones.
  for (std::uint32_t attempts_made = 0;; ++attempts_made) {
    // Asked before every attempt, the first included, so a stop that came during the retry wait is
    // noticed before a new call is paid for.
    if (std::optional<RunOutcome> barred = attempt_barred(scope, attempts_made, failures)) return *barred;
    if (std::optional<TurnOutcome> ended = run_attempt(scope, request, plan, failures))
      return std::move(*ended);
  }
}

}  // namespace tolvar::agent_core
