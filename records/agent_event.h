/*
 * Each event is a plain record, and a json_record overload lists its members in the order they are
 * written. AgentEvent joins the records in one variant, and json_union gives each alternative its
 * "type" tag by position. A new event therefore needs four things that agree: the record, its
 * json_record, a place in the variant and a tag at the same place in the list of names.
 */
#pragma once
// AgentEvent: everything an agent run reports, tagged by "type", one JSON object per message on the
// run's onEvent channel, in order. Nested records keep their own rules: a Message leaves out its absent
// optional fields, while the optional texts of the events themselves are written as null.
//
//   AgentEvent(agent_event::Resumed{})  ->  {"type":"resumed"}

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.h"
#include "records/approval.h"
#include "records/approval_policy.h"
#include "records/budget_status.h"
#include "records/message.h"
#include "records/part.h"
#include "records/provider_error.h"
#include "records/provider_id.h"
#include "records/run_outcome.h"
#include "records/tool_call.h"
#include "records/usage.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

namespace agent_event {

// Only this event and RunFinished name the run at their top level; a reader of the others knows
// the run from the channel they arrive on.
struct RunStarted {
  std::string run_id{};
  std::string session_id{};
  // The variant's comparison needs == on every alternative, so each record defaults it. A member
  // added later is compared without more work, provided its own type has ==.
  bool operator==(const RunStarted&) const = default;
};

struct StepStarted {
  std::uint32_t step = 0;
  // The default is a real provider, not a mark for "unset": an event built without this member
  // reports OpenRouter.
  ProviderId provider = ProviderId::OpenRouter;
  /// The model id.
  std::string model{};
  /// The fallback reason when the step runs on a fallback entry.
  std::optional<std::string> fallback_reason{};
  bool operator==(const StepStarted&) const = default;
};

// The keys join provider and model with a colon, as in "openrouter:a/b". The model part may hold a
// slash or a colon of its own ("llama:8b"), so only the first colon separates the two.
struct ModelSwitched {
  /// The entry key "{provider}:{model}" used before the switch, when there was one.
  std::optional<std::string> from{};
  /// The entry key after it.
  std::string to{};
  std::optional<std::string> reason{};
  bool operator==(const ModelSwitched&) const = default;
};

/// The next fragment of the answer.
struct TextDelta {
  std::string text{};
  bool operator==(const TextDelta&) const = default;
};

/// The next fragment of the model's reasoning.
struct ReasoningDelta {
  std::string text{};
  bool operator==(const ReasoningDelta&) const = default;
};

/// The text streamed so far is void.
struct StreamReset {
  // A reader that gathers the deltas has to drop them at this event, or the fragments that follow
  // would be joined to text that no longer counts.
  std::string reason{};
  bool operator==(const StreamReset&) const = default;
};

// The error is nested as its own object, with its kind, message, status, retry delay and
// generation id, while `action` is free text beside it, for example "retry in 2s".
struct ProviderError {
  ProviderId provider = ProviderId::OpenRouter;
  std::string model{};
  ProviderErrorInfo error{};
  /// What the run does next.
  std::string action{};
  bool operator==(const ProviderError&) const = default;
};

// A list, so that one warning can report several budgets; each status carries its own scope,
// amounts and level.
struct BudgetWarning {
  std::vector<BudgetStatus> statuses{};
  bool operator==(const BudgetWarning&) const = default;
};

// The call is nested whole, so its id is found at call.id here, while ToolDecision, ToolResult and
// ToolImages carry a call_id at their top level.
struct ToolCallRequested {
  std::uint32_t step = 0;
  ToolCall call{};
  bool operator==(const ToolCallRequested&) const = default;
};

struct ApprovalPending {
  ApprovalRequest request{};
  bool operator==(const ApprovalPending&) const = default;
};

// The decision is a plain string, not an enum, so the type does not hold it to the two words
// below; whoever builds the event has to spell them exactly.
struct ToolDecision {
  std::string call_id{};
  /// The tool's name.
  std::string tool{};
  /// "allow" or "deny".
  std::string decision{};
  /// Who or what decided, when set.
  std::optional<std::string> by{};
  bool operator==(const ToolDecision&) const = default;
};

struct ToolResult {
  std::string call_id{};
  std::string tool{};
  bool is_error = false;
  /// A one-line summary of the output.
  std::string summary{};
  /// The time the call took.
  std::uint64_t duration_ms = 0;
  bool operator==(const ToolResult&) const = default;
};

// The requested and the actual model are kept apart because they can differ, for example "llama"
// asked for and "llama:8b" used. The counts and the cost sit one level down, under "usage".
struct Usage {
  std::string message_id{};
  ProviderId provider = ProviderId::OpenRouter;
  std::string model_requested{};
  std::string model_actual{};
  NormalizedUsage usage{};
  bool operator==(const Usage&) const = default;
};

struct MessageDone {
  Message message{};
  bool operator==(const MessageDone&) const = default;
};

// The outcome is an object with a tag of its own, "kind", nested under "outcome": a completed run
// gives "outcome":{"kind":"completed"} beside the event's "type".
struct RunFinished {
  std::string run_id{};
  RunOutcome outcome{};
  bool operator==(const RunFinished&) const = default;
};

// Not the same as the outcome of that name: this is an event with "type":"paused", while
// run_outcome::Paused appears inside RunFinished as "kind":"paused".
struct Paused {
  std::string reason{};
  bool operator==(const Paused&) const = default;
};

// With no members to compare, two of these are always equal.
struct Resumed {
  bool operator==(const Resumed&) const = default;
};

// The list is typed as parts of any kind, so keeping it to images is up to whoever fills it. An
// empty list is written as [], not left out.
struct ToolImages {
  std::uint32_t step = 0;
  std::string call_id{};
  std::string tool{};
  /// Image parts.
  std::vector<Part> images{};
  bool operator==(const ToolImages&) const = default;
};

/// The whole approval policy after an always-allow answer changed it.
struct PolicyChanged {
  ApprovalPolicy policy{};
  bool operator==(const PolicyChanged&) const = default;
};

// The Tag argument carries no data; its type alone picks the overload. The overloads stand in the
// namespace of their records so that argument-dependent lookup can find them through the tag. The
// first text is a label and does not appear in the JSON; the keys are the names given to required
// and optional, so renaming a C++ member leaves the format as it is, and changing a key text
// changes it.
constexpr auto json_record(json::Tag<RunStarted>) {
  using R = RunStarted;
  return json::record<R>("struct variant AgentEvent::RunStarted", json::required("run_id", &R::run_id),
                         json::required("session_id", &R::session_id));
}
constexpr auto json_record(json::Tag<StepStarted>) {
  using R = StepStarted;
  return json::record<R>("struct variant AgentEvent::StepStarted", json::required("step", &R::step),
                         json::required("provider", &R::provider), json::required("model", &R::model),
                         json::optional("fallback_reason", &R::fallback_reason));
}
// A switch with only `to` set, say to "openai:gpt", is written as
// "from":null,"to":"openai:gpt","reason":null after the tag: an optional member keeps its key and
// its place.
constexpr auto json_record(json::Tag<ModelSwitched>) {
  using R = ModelSwitched;
  return json::record<R>("struct variant AgentEvent::ModelSwitched", json::optional("from", &R::from),
                         json::required("to", &R::to), json::optional("reason", &R::reason));
}
constexpr auto json_record(json::Tag<TextDelta>) {
  return json::record<TextDelta>("struct variant AgentEvent::TextDelta",
                                 json::required("text", &TextDelta::text));
}
constexpr auto json_record(json::Tag<ReasoningDelta>) {
  return json::record<ReasoningDelta>("struct variant AgentEvent::ReasoningDelta",
                                      json::required("text", &ReasoningDelta::text));
}
constexpr auto json_record(json::Tag<StreamReset>) {
  return json::record<StreamReset>("struct variant AgentEvent::StreamReset",
                                   json::required("reason", &StreamReset::reason));
}
constexpr auto json_record(json::Tag<ProviderError>) {
  using R = ProviderError;
  return json::record<R>("struct variant AgentEvent::ProviderError", json::required("provider", &R::provider),
                         json::required("model", &R::model), json::required("error", &R::error),
                         json::required("action", &R::action));
}
constexpr auto json_record(json::Tag<BudgetWarning>) {
  return json::record<BudgetWarning>("struct variant AgentEvent::BudgetWarning",
                                     json::required("statuses", &BudgetWarning::statuses));
}
constexpr auto json_record(json::Tag<ToolCallRequested>) {
  using R = ToolCallRequested;
  return json::record<R>("struct variant AgentEvent::ToolCallRequested", json::required("step", &R::step),
                         json::required("call", &R::call));
}
constexpr auto json_record(json::Tag<ApprovalPending>) {
  return json::record<ApprovalPending>("struct variant AgentEvent::ApprovalPending",
                                       json::required("request", &ApprovalPending::request));
}
constexpr auto json_record(json::Tag<ToolDecision>) {
  using R = ToolDecision;
  return json::record<R>("struct variant AgentEvent::ToolDecision", json::required("call_id", &R::call_id),
                         json::required("tool", &R::tool), json::required("decision", &R::decision),
                         json::optional("by", &R::by));
}
constexpr auto json_record(json::Tag<ToolResult>) {
  using R = ToolResult;
  return json::record<R>("struct variant AgentEvent::ToolResult", json::required("call_id", &R::call_id),
                         json::required("tool", &R::tool), json::required("is_error", &R::is_error),
                         json::required("summary", &R::summary),
                         json::required("duration_ms", &R::duration_ms));
}
constexpr auto json_record(json::Tag<Usage>) {
  using R = Usage;
  return json::record<R>(
      "struct variant AgentEvent::Usage", json::required("message_id", &R::message_id),
      json::required("provider", &R::provider), json::required("model_requested", &R::model_requested),
      json::required("model_actual", &R::model_actual), json::required("usage", &R::usage));
}
constexpr auto json_record(json::Tag<MessageDone>) {
  return json::record<MessageDone>("struct variant AgentEvent::MessageDone",
                                   json::required("message", &MessageDone::message));
}
constexpr auto json_record(json::Tag<RunFinished>) {
  using R = RunFinished;
  return json::record<R>("struct variant AgentEvent::RunFinished", json::required("run_id", &R::run_id),
                         json::required("outcome", &R::outcome));
}
constexpr auto json_record(json::Tag<Paused>) {
  return json::record<Paused>("struct variant AgentEvent::Paused", json::required("reason", &Paused::reason));
}
constexpr auto json_record(json::Tag<Resumed>) {
  return json::record<Resumed>("struct variant AgentEvent::Resumed");
}
constexpr auto json_record(json::Tag<ToolImages>) {
  using R = ToolImages;
  return json::record<R>("struct variant AgentEvent::ToolImages", json::required("step", &R::step),
                         json::required("call_id", &R::call_id), json::required("tool", &R::tool),
                         json::required("images", &R::images));
}
constexpr auto json_record(json::Tag<PolicyChanged>) {
  return json::record<PolicyChanged>("struct variant AgentEvent::PolicyChanged",
                                     json::required("policy", &PolicyChanged::policy));
}

}  // namespace agent_event

// The order of the alternatives is part of the JSON mapping, because json_union pairs its names
// with them by index. Move, insert or remove one only together with its name there.
struct AgentEvent
    : std::variant<agent_event::RunStarted, agent_event::StepStarted, agent_event::ModelSwitched,
                   agent_event::TextDelta, agent_event::ReasoningDelta, agent_event::StreamReset,
                   agent_event::ProviderError, agent_event::BudgetWarning, agent_event::ToolCallRequested,
                   agent_event::ApprovalPending, agent_event::ToolDecision, agent_event::ToolResult,
                   agent_event::Usage, agent_event::MessageDone, agent_event::RunFinished,
                   agent_event::Paused, agent_event::Resumed, agent_event::ToolImages,
                   agent_event::PolicyChanged> {
  using variant::variant;
  // Copying, moving, destroying and comparing a variant of nineteen records is a lot of code; it is
  // compiled once, in agent_event.cpp, rather than in everything that passes events around.
  AgentEvent(const AgentEvent&);
  // The noexcept matters to containers: a growing std::vector moves its events only when the move
  // cannot throw, and copies them otherwise.
  AgentEvent(AgentEvent&&) noexcept;
  AgentEvent& operator=(const AgentEvent&);
  AgentEvent& operator=(AgentEvent&&) noexcept;
  ~AgentEvent();
  // As an exact match that is no template, this is preferred over std::variant's own operator.
  // Events of different kinds are unequal even with the same content: TextDelta{"x"} is not
  // ReasoningDelta{"x"}.
  friend bool operator==(const AgentEvent&, const AgentEvent&);
};

// The names follow the variant's order: index 0 is RunStarted and "run_started", index 16 is
// Resumed and "resumed", index 18 is PolicyChanged and "policy_changed". Two swapped names would
// still read back what they wrote, so it takes a comparison with fixed text to notice them.
constexpr auto json_union(json::Tag<AgentEvent>) {
  return json::tagged_union<AgentEvent>(
      "type", "internally tagged enum AgentEvent", "run_started", "step_started", "model_switched",
      "text_delta", "reasoning_delta", "stream_reset", "provider_error", "budget_warning",
      "tool_call_requested", "approval_pending", "tool_decision", "tool_result", "usage", "message_done",
      "run_finished", "paused", "resumed", "tool_images", "policy_changed");
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/agent_event.cpp (see base/json/describe.h).
namespace tolvar::base::json {
// Keeps each file that includes this header from instantiating the codec itself. Such a file needs
// the definition in agent_event.cpp at link time.
extern template struct UnionCodec<records::AgentEvent>;
}  // namespace tolvar::base::json
