#pragma once
// Scripted stand-ins for what an agent run talks to: a provider whose streams follow a script, tools
// with scripted assessments and results, an approver that answers from a list, an in-memory usage store,
// and recorders for the run's events, tool calls and run-task calls. For the agent core's own tests and
// for the tests that join the real pieces (which keep the recording sink). Prices and budgets have no
// stand-in: tests give a run a small real price table and real budgets.
//
//   auto provider = std::make_shared<ScriptedChatProvider>(ProviderId::OpenRouter);
//   provider->add_turn({text_item("Hi"), done_item(usage, "some/model")});
//   RecordingEventSink sink;
//   ... run ...
//   EXPECT_EQ(normalized_transcript(sink.events()), R"(...)");
//
// Every fake is safe to use from the run's threads and the test's thread at once; configure a fake
// before the run starts (scripted answers may be added at any time).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/run_event_sink.h"
#include "agent-core/run_host.h"
#include "approvals/approval_broker.h"
#include "base/json/value.h"
#include "providers/chat_provider.h"
#include "records/agent_event.h"
#include "records/approval.h"
#include "records/approval_response.h"
#include "storage/tool_call_record.h"
#include "storage/usage_store.h"
#include "testing/stream_items.h"
#include "tools/tool.h"

namespace tolvar::testing {

// ---------------------------------------------------------------------------------------------------
// Provider

/// How a scripted stream ends after its items.
enum class StreamEnd {
  /// The stream ends right after the items.
  Close,
  /// The stream stays open until the run's token stops (or the reader goes), then sends a `cancelled`
  /// error "cancelled", as the real stream task does.
  HoldUntilStopped,
};

/// A provider whose every stream_chat plays the next scripted turn. A call with no turn left yields a
/// `bad_request` error "no scripted turn left".
class ScriptedChatProvider final : public providers::ChatProvider {
 public:
  explicit ScriptedChatProvider(records::ProviderId id, bool is_openrouter = false);

  /// Appends a turn: the items in order, then the end.
  void add_turn(std::vector<providers::StreamItem> items, StreamEnd end = StreamEnd::Close);
  /// Appends an answer of generation_cost (answered in order; none left answers "no usage").
  void add_generation_cost(
      std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo> answer);

  /// The requests received, in order.
  [[nodiscard]] std::vector<providers::ChatRequest> requests() const;
  /// The generation ids asked about, in order.
  [[nodiscard]] std::vector<std::string> generation_questions() const;
  /// Blocks until generation_cost was asked `count` times; false after `real_limit`.
  [[nodiscard]] bool wait_for_generation_questions(
      std::size_t count, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  /// Turns not played yet.
  [[nodiscard]] std::size_t turns_left() const;

  records::ProviderId provider_id() const override { return m_id; }
  std::expected<std::vector<records::ModelInfo>, records::ProviderErrorInfo> fetch_models(
      std::stop_token token) const override;
  providers::ChatStream stream_chat(providers::ChatRequest request, std::stop_token token) const override;
  bool is_openrouter() const override { return m_is_openrouter; }
  std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo> generation_cost(
      std::string_view generation_id, std::stop_token token) const override;

 private:
  struct Turn {
    std::vector<providers::StreamItem> items;
    StreamEnd end = StreamEnd::Close;
  };

  const records::ProviderId m_id;
  const bool m_is_openrouter;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_asked;
  mutable std::deque<Turn> m_turns;
  mutable std::vector<providers::ChatRequest> m_requests;
  mutable std::deque<std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo>>
      m_costs;
  mutable std::vector<std::string> m_cost_questions;
};

// ---------------------------------------------------------------------------------------------------
// Tools

/// A tool with scripted behaviour. By default: an empty object schema that admits any argument, an
/// assessment of class read_only with a generic detail, an output "ok", no own time limit.
class ScriptedTool final : public tools::Tool {
 public:
  using AssessFn =
      std::function<std::expected<tools::ToolPreview, std::string>(const base::json::Value& args)>;
  using InvokeFn = std::function<tools::ToolOutput(const base::json::Value& args, std::stop_token token)>;

  explicit ScriptedTool(std::string name);

  /// Set before the run starts.
  ScriptedTool& with_parameters(base::json::Value parameters);
  ScriptedTool& with_assessment(tools::ToolAssessment assessment, std::string summary = "scripted call");
  ScriptedTool& with_assess(AssessFn assess);
  ScriptedTool& with_output(tools::ToolOutput output);
  ScriptedTool& with_invoke(InvokeFn invoke);
  ScriptedTool& with_timeout(tools::ToolTimeout timeout);

  /// How often invoke has started, and the arguments of each.
  [[nodiscard]] std::size_t invocations() const;
  /// The target each invocation was handed, in order.
  [[nodiscard]] std::vector<tools::AssessedTarget> invoked_targets() const;
  /// Blocks until invoke has started at least `count` times; false after `real_limit`.
  [[nodiscard]] bool wait_for_invocations(
      std::size_t count, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  /// How often invoke has returned.
  [[nodiscard]] std::size_t finished_invocations() const;
  /// Blocks until invoke has returned at least `count` times; false after `real_limit`.
  [[nodiscard]] bool wait_for_finished(std::size_t count,
                                       std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  records::ToolSpec spec() const override;
  std::expected<tools::ToolPreview, std::string> assess(const base::json::Value& args,
                                                        const tools::ToolContext& context) const override;
  tools::ToolOutput invoke(base::json::Value args, const tools::AssessedTarget& target,
                           const tools::ToolContext& context, std::stop_token token) const override;
  tools::ToolTimeout timeout(const base::json::Value&) const override { return m_timeout; }

 private:
  std::string m_name;
  base::json::Value m_parameters;
  AssessFn m_assess;
  InvokeFn m_invoke;
  tools::ToolTimeout m_timeout;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  mutable std::size_t m_started = 0;
  mutable std::size_t m_finished = 0;
  mutable std::vector<tools::AssessedTarget> m_targets;
};

/// A latch a test opens once; waiters give up after a real-time limit, so a failing test cannot hang.
class Gate {
 public:
  void open();
  /// Waits until opened; false after `real_limit`.
  bool wait(std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_opened;
  bool m_open = false;
};

/// An invoke that waits until its token stops and then returns an output "stopped". With `wind_down`,
/// it then also waits for that gate before returning, like a tool that needs a moment to end its work:
/// the run has stopped waiting for it by then.
[[nodiscard]] ScriptedTool::InvokeFn invoke_until_stopped(std::shared_ptr<Gate> wind_down = nullptr);

/// An assessment of `tool` with a class and an optional grant key; nothing else set.
[[nodiscard]] tools::ToolAssessment assessment_of(std::string tool, records::PermissionClass permission_class,
                                                  std::optional<std::string> grant_key = std::nullopt);

// ---------------------------------------------------------------------------------------------------
// Approvals

/// Answers for a broker's announcements, from a list: each request takes the next answer (narrowed by
/// the broker to what the request admits); a nullopt entry leaves that request waiting (for a stop or
/// deny_all_pending); with the list used up the answer is deny.
class ApprovalScript {
 public:
  void add_answer(std::optional<records::ApprovalResponse> answer);
  /// The requests announced, in order.
  [[nodiscard]] std::vector<records::ApprovalRequest> requests() const;

 protected:
  /// Records `request` and takes its answer from the list.
  [[nodiscard]] std::optional<records::ApprovalResponse> next_answer(const records::ApprovalRequest& request);

 private:
  mutable std::mutex m_mutex;
  std::deque<std::optional<records::ApprovalResponse>> m_answers;
  std::vector<records::ApprovalRequest> m_requests;
};

/// The application's broker whose announcements are answered at once from the script.
class ScriptedApprover final : public approvals::Approver, public ApprovalScript {
 public:
  ScriptedApprover();

  /// The broker itself (deny_all_pending for an emergency stop, pending_count).
  [[nodiscard]] approvals::ApprovalBroker& broker() { return *m_broker; }

  using approvals::Approver::request_approval;
  records::ApprovalResponse request_approval(records::ApprovalRequest request, std::stop_token token,
                                             const OnStored& on_stored) override;

 private:
  void announce(const records::ApprovalRequest& request);

  std::shared_ptr<approvals::ApprovalBroker> m_broker;
};

// ---------------------------------------------------------------------------------------------------
// Usage store

/// The usage events in memory. Totals honour every filter member; the cost sums rows that have one.
class FakeUsageStore final : public storage::UsageStore {
 public:
  /// Makes every later operation of that kind fail with `message` (nullopt: succeed again). Queries
  /// (totals and recent output counts alike) start failing only after `after` more have succeeded.
  void fail_inserts(std::optional<std::string> message);
  void fail_queries(std::optional<std::string> message, std::size_t after = 0);
  void fail_updates(std::optional<std::string> message);

  [[nodiscard]] std::vector<storage::UsageEvent> events() const;
  [[nodiscard]] std::size_t update_count() const;

  std::expected<void, std::string> insert_usage_event(const storage::UsageEvent& event) override;
  std::expected<records::UsageTotals, std::string> query_usage_totals(
      const storage::UsageFilter& filter) override;
  std::expected<std::vector<std::uint64_t>, std::string> recent_output_tokens(std::uint64_t limit) override;
  std::expected<bool, std::string> update_usage_event(std::string_view id,
                                                      const records::NormalizedUsage& usage) override;

 private:
  mutable std::mutex m_mutex;
  std::vector<storage::UsageEvent> m_events;
  // Whether the next query fails, counting down the queries still allowed to succeed.
  std::optional<std::string> query_failure();

  std::optional<std::string> m_insert_failure, m_query_failure, m_update_failure;
  std::size_t m_queries_before_failure = 0;
  std::size_t m_updates = 0;
};

// ---------------------------------------------------------------------------------------------------
// Recorders

/// Records every event in order. Safe to read from the test's thread while the run sends.
class RecordingEventSink final : public agent_core::RunEventSink {
 public:
  void send_event(records::AgentEvent event) override;
  /// What the last call of lose_messages gave; none before.
  [[nodiscard]] std::optional<std::string> not_kept() const override;
  /// From now on the run's messages count as not kept, for `error`: as after a store that refused one.
  void lose_messages(std::string error);

  [[nodiscard]] std::vector<records::AgentEvent> events() const;
  /// Forgets the events recorded so far.
  void clear();
  /// The events as JSON texts, in order (the form of the per-run channel).
  [[nodiscard]] std::vector<std::string> json_lines() const;
  /// Blocks until some recorded event satisfies `predicate`; false after `real_limit`.
  [[nodiscard]] bool wait_for(const std::function<bool(const records::AgentEvent&)>& predicate,
                              std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  /// Blocks until at least `count` recorded events satisfy `predicate`; false after `real_limit`.
  [[nodiscard]] bool wait_for_count(const std::function<bool(const records::AgentEvent&)>& predicate,
                                    std::size_t count,
                                    std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  /// Blocks until `count` events of type T (an agent_event:: alternative) were recorded.
  template <typename T>
  [[nodiscard]] bool wait_for_event(std::chrono::milliseconds real_limit = std::chrono::seconds(10),
                                    std::size_t count = 1) const {
    return wait_for_count([](const records::AgentEvent& e) { return std::holds_alternative<T>(e); }, count,
                          real_limit);
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<records::AgentEvent> m_events;
  std::optional<std::string> m_not_kept;
};

/// The events as one text, one JSON object per line, with every UUID-shaped text replaced by "<id-N>",
/// N counting distinct ids in order of first appearance: transcripts that do not depend on how ids are
/// minted.
[[nodiscard]] std::string normalized_transcript(const std::vector<records::AgentEvent>& events);
/// The same replacement on one text.
[[nodiscard]] std::string normalize_ids(std::string_view text);

/// Records every tool call in order.
class RecordingToolCallRecorder final : public storage::ToolCallRecorder {
 public:
  void record(const storage::ToolCallRecord& record) override;
  [[nodiscard]] std::vector<storage::ToolCallRecord> records() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<storage::ToolCallRecord> m_records;
};

/// Records the run task's calls as lines, in order: "status {run id} running step=0", "status {run id}
/// idle step=0" (with " reason=..." and " computer" when set), "save learned_caps {...}", "remove run-1",
/// "touch", "refresh".
class RecordingRunHost final : public agent_core::RunHost {
 public:
  void emit_run_status(std::string_view run_id, bool running, std::uint32_t step,
                       std::optional<std::string> pause_reason, bool computer_enabled) override;
  void save_learned_caps(std::string_view caps_json) override;
  void remove_run(std::string_view run_id) override;
  void touch_activity() override;
  void refresh_key_info() override;

  [[nodiscard]] std::vector<std::string> calls() const;

 private:
  void add(std::string line);

  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

}  // namespace tolvar::testing
