/*
 * Drives a run step by step: it waits out a pause, sends the conversation to a model, prices and
 * reports the answer, runs the tools it asks for and feeds their results into the next step. The
 * conversation is the state that links the steps, and the new messages grow beside it as the run's
 * result. An answer with no tool calls completes the run. Stops are looked for both before a model
 * turn and after the tools, and a count of failed steps ends a run whose tools do not get
 * anywhere.
 */
#include "agent-core/step_loop.h"

#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent-core/context_trim.h"
#include "agent-core/model_turn.h"
#include "agent-core/pause_check.h"
#include "agent-core/system_prompt.h"
#include "agent-core/tool_call.h"
#include "agent-core/usage_recording.h"
#include "base/json/json.h"
#include "pricing/cost.h"
#include "providers/estimates.h"
#include "tools/tool_registry.h"

namespace tolvar::agent_core {
namespace {

using records::RunOutcome;

// An empty result means that the run may go on; the loop returns a filled one at once as the run's
// outcome.
std::optional<RunOutcome> outcome_of(PauseAnswer answer) {
  switch (answer) {
    case PauseAnswer::GoOn:
      return std::nullopt;
    case PauseAnswer::Cancelled:
      return records::run_outcome::Cancelled{};
    case PauseAnswer::EStopped:
      return records::run_outcome::EStopped{};
  }
  // Reached only by a value outside the listed answers, which is treated like GoOn.
  return std::nullopt;
}

// Takes the turn's text: a long answer is held once.
std::vector<records::Part> assistant_parts(TurnResult& turn) {
  std::vector<records::Part> parts;
  // Moves the text out of the turn, so anything that needs its length has to run before this. An
  // answer without text gets no empty text part.
  if (!turn.text.empty()) parts.emplace_back(records::part::Text{std::move(turn.text)});
  for (const records::ToolCall& call : turn.tool_calls)
    parts.emplace_back(call);
  return parts;
}

// The usage of an answer whose provider reported none: the prompt estimate in, the text estimate of
// the answer's bytes (text and compact arguments) out.
records::NormalizedUsage estimated_usage(const TurnResult& turn, const providers::ChatRequest& request) {
  // Starts from the turn's own usage, so fields other than the two token counts and the cost
  // source keep their values.
  records::NormalizedUsage usage = turn.usage;
  std::uint64_t bytes = turn.text.size();
  // The arguments count as the JSON text they would be sent as: 100 bytes of text and one call
  // with {} make 102 bytes.
  for (const records::ToolCall& call : turn.tool_calls)
    bytes += base::json::to_json(call.args).size();
  usage.input_tokens = providers::estimate_prompt_tokens(request);
  usage.output_tokens = providers::estimate_text_tokens(bytes);
  usage.cost_source = records::CostSource::Estimated;
  return usage;
}

// The assistant message of a turn's answer, its usage priced (estimated first when the provider
// reported none), recorded in the store and reported as a usage event.
records::Message answer_message(const AgentConfig& config, const RunIdentity& identity, RunEventSink& sink,
                                TurnResult& turn, const providers::ChatRequest& request) {
  // Has to come before the parts are built on the next line: the estimate reads the text's size,
  // and that text is then moved away.
  records::NormalizedUsage usage = turn.usage_reported ? turn.usage : estimated_usage(turn, request);
  records::Message assistant = new_run_message(config, records::Role::Assistant, assistant_parts(turn));
  // Prices are read from a snapshot taken for this answer, so a long run picks up a changed table
  // at its next answer. Both model names are passed, as the one that answered may differ from the
  // one asked for.
  usage = pricing::compute_cost(*config.shared.prices->snapshot(), turn.provider, turn.model_actual,
                                turn.model_requested, std::move(usage), config.runtime.utc_clock->now());
  assistant.model_requested = turn.model_requested;
  assistant.model_actual = turn.model_actual;
  assistant.provider = turn.provider;
  assistant.fallback_reason = turn.fallback_reason;
  assistant.usage = usage;

  // The stored row and the event below carry the message's id, which ties the cost to the answer
  // it paid for.
  record_usage(config, identity,
               storage::UsageEvent{.message_id = assistant.id,
                                   .provider = turn.provider,
                                   .model_requested = turn.model_requested,
                                   .model_actual = turn.model_actual,
                                   .usage = usage,
                                   .fallback_reason = turn.fallback_reason});
  // The last use of `usage`, so it can be moved; the message and the stored row got their values
  // earlier.
  sink.send_event(records::agent_event::Usage{.message_id = assistant.id,
                                              .provider = turn.provider,
                                              .model_requested = turn.model_requested,
                                              .model_actual = turn.model_actual,
                                              .usage = std::move(usage)});
  return assistant;
}

}  // namespace

records::Message new_run_message(const AgentConfig& config, records::Role role,
                                 std::vector<records::Part> parts) {
  records::Message message;
  message.id = new_uuid_text(config.runtime);
  message.role = role;
  message.parts = std::move(parts);
  return message;
}

RunOutcome agent_run_loop(const AgentConfig& config, RunEventSink& sink, const RunIdentity& identity,
                          std::vector<records::Message>& conversation,
                          std::vector<records::Message>& new_messages, std::stop_token token,
                          approvals::RunGrants& run_grants) {
  // The prompt and the tool list are fixed once for the run, so each step sends the same ones, and
  // a date in the prompt does not change at midnight.
  const std::string system_prompt = system_prompt_for_run(config);
  const std::vector<records::ToolSpec> tool_specs = tools::tool_specs(config.tools);
  std::uint32_t failed_steps = 0;
  // Lives outside the loop so that what one model turn leaves in it is there for the next.
  RunTurnMemory turn_memory;

  for (std::uint32_t step = 1; step <= config.limits.max_steps; ++step) {
    if (auto stopped = outcome_of(pause_wait(config, token, sink))) return *stopped;

    // Built again in each step from the whole conversation, which by now holds the last answer and
    // its tool results.
    providers::ChatRequest request{.messages = trim_context(conversation, config.limits.keep_images),
                                   .tools = tool_specs,
                                   .system = system_prompt,
                                   .max_tokens = config.limits.max_tokens,
                                   .temperature = config.temperature};
    TurnOutcome turn_outcome = stream_model_turn({.config = config,
                                                  .identity = identity,
                                                  .sink = sink,
                                                  .token = token,
                                                  .memory = turn_memory,
                                                  .step = step},
                                                 request);
    // The turn ended the run itself, so there is no answer to price or store.
    if (auto* ended = std::get_if<RunOutcome>(&turn_outcome)) return std::move(*ended);
    TurnResult& turn = std::get<TurnResult>(turn_outcome);

    records::Message assistant = answer_message(config, identity, sink, turn, request);
    if (turn.tool_calls.empty()) {
      // No turn follows: the answer's parts go to the sink, which stores and sends them, and the run keeps
      // the message without them, so that a long answer is not held once more here meanwhile.
      std::vector<records::Part> parts = std::move(assistant.parts);
      records::Message kept = assistant;
      assistant.parts = std::move(parts);
      sink.send_event(records::agent_event::MessageDone{std::move(assistant)});
      new_messages.push_back(std::move(kept));
      return records::run_outcome::Completed{};
    }
    sink.send_event(records::agent_event::MessageDone{assistant});
    conversation.push_back(assistant);
    new_messages.push_back(std::move(assistant));
    // Asked only after the event, since sending it is what makes the sink store the message. The
    // answer is already in both lists here, but none of its calls has run.
    if (std::optional<std::string> lost = sink.not_kept())
      return records::run_outcome::Paused{fmt::format(kAnswerNotKeptText, *lost)};

    std::vector<records::Part> tool_results;
    bool all_failed = true;
    const ToolCallScope scope{.config = config,
                              .identity = identity,
                              .sink = sink,
                              .token = token,
                              .run_grants = run_grants,
                              .step = step,
                              .model = turn.model_actual};
    // Calls run one after another in the order the model gave. The loop does not break off on an
    // error or a stop, so each call gets a result.
    for (const records::ToolCall& call : turn.tool_calls) {
      records::part::ToolResult result = run_tool_call(scope, call);
      // One result without an error is enough for the step to count as a success.
      if (!result.is_error) all_failed = false;
      tool_results.emplace_back(std::move(result));
    }
    records::Message tool_message = new_run_message(config, records::Role::Tool, std::move(tool_results));
    // Sent and appended before the stop checks below, so that even a stopped run leaves no tool
    // call without its result.
    sink.send_event(records::agent_event::MessageDone{tool_message});
    conversation.push_back(tool_message);
    new_messages.push_back(std::move(tool_message));

    // Checked before the token, because an emergency stop also stops the run's linked token; the
    // other way round it would be reported as a plain cancel.
    if (config.shared.estop_latch->latched()) return records::run_outcome::EStopped{};
    if (token.stop_requested()) return records::run_outcome::Cancelled{};
    if (!all_failed) {
      failed_steps = 0;
      continue;
    }
    // Counts failed steps in a row: after the third the count is 3, and 3 > 3 is false, so the run
    // goes on; the fourth makes it 4 and pauses. A success in between starts again from 0.
    if (++failed_steps > kMaxFailedToolSteps)
      return records::run_outcome::Paused{"more than 3 consecutive failed tool steps"};
  }
  // Reached when the last allowed step still asked for tools, or at once when the limit is 0.
  return records::run_outcome::MaxSteps{};
}

}  // namespace tolvar::agent_core
