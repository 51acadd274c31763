#pragma once
// One model turn: pick a chain entry that can serve the run within its budgets, stream the answer from
// that entry's provider while reporting it as run events, and hand the finished answer to the step loop.
// A failed attempt records what was spent and lets the retry logic decide; a turn makes at most
// `max_attempts` attempts and otherwise ends the run.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "agent-core/agent_config.h"
#include "agent-core/run_event_sink.h"
#include "base/time/instant.h"
#include "fallback/chain_selection.h"
#include "providers/chat_request.h"
#include "records/provider_id.h"
#include "records/run_outcome.h"
#include "records/tool_call.h"
#include "records/usage.h"
#include "usage/usage_context.h"

namespace tolvar::agent_core {

/// The request context of one model-call attempt, as the budget checks read it: run budgets count the
/// run's usage, session budgets the session's, day and month budgets the usage since the start of the
/// local day or month that holds `at` under `utc_offset`.
struct CallRecord {
  std::string session_id{};
  std::string run_id{};
  /// The UTC clock at the start of the attempt.
  base::time::UtcInstant at{};
  /// Seconds east of UTC of the local time zone when the message was sent.
  std::int32_t utc_offset = 0;

  bool operator==(const CallRecord&) const = default;
};

/// What a successful turn hands to the step loop.
struct TurnResult {
  /// The usage of the stream's Done event.
  records::NormalizedUsage usage{};
  /// The model id of the selected chain entry.
  std::string model_requested{};
  records::ProviderId provider = records::ProviderId::OpenRouter;
  /// The answer's text fragments, joined.
  std::string text{};
  /// The complete tool calls, in stream order.
  std::vector<records::ToolCall> tool_calls{};
  /// The model the provider reported.
  std::string model_actual{};
  /// Why the selection did not take the first chain entry, as the user reads it.
  std::optional<std::string> fallback_reason{};
  /// Whether the provider reported the usage; when not, the step loop estimates it.
  bool usage_reported = false;

  bool operator==(const TurnResult&) const = default;
};

/// A turn gives its answer or the outcome that ends the run.
using TurnOutcome = std::variant<TurnResult, records::RunOutcome>;

/// What the turns of one run remember from one step to the next; the step loop owns it for the run.
struct RunTurnMemory {
  /// The entry key of the last selection; empty when the run starts.
  std::optional<std::string> last_model_key{};
  /// The providers this run found without a client (no API key) when a selection landed on them; its
  /// later selections pass over them. Runs started with other keys keep their own.
  fallback::ProviderSet providers_without_client{};
};

/// The call record of an attempt starting now: the run's ids, the runtime's UTC time, the offset.
[[nodiscard]] CallRecord new_call_record(const AgentConfig& config, const RunIdentity& identity);

/// The budget checks' context of a call record: its ids, its instant and its offset.
[[nodiscard]] usage::UsageContext usage_context(const CallRecord& call);

/// The selection requirements of a request: a context of the prompt estimate × 1.15 (fraction cut off,
/// saturating), tools when it offers any, images when it carries any.
[[nodiscard]] fallback::SelectionNeeds selection_needs(std::uint64_t prompt_estimate, bool has_tools,
                                                       std::uint32_t image_count);

/// What a model turn needs of its run besides the request.
struct ModelTurnScope {
  const AgentConfig& config;
  const RunIdentity& identity;
  RunEventSink& sink;
  /// The run's token (linked to the emergency stop).
  std::stop_token token;
  /// The step loop's memory of the run's turns, read and updated here.
  RunTurnMemory& memory;
  /// The step the turn serves; only reported.
  std::uint32_t step = 0;
};

/// Runs one model turn. `request` has no model and no routing; each attempt copies it with the selected
/// ones. Events go to the scope's sink in order: budget_warning, model_switched, step_started, text and
/// reasoning deltas, then after a failure stream_reset and provider_error.
[[nodiscard]] TurnOutcome stream_model_turn(const ModelTurnScope& scope,
                                            const providers::ChatRequest& request);

}  // namespace tolvar::agent_core
