#pragma once
// AgentConfig: everything one agent run is given. The command layer builds one per run (from the
// defaults below, with the system prompt, the limits and the offset set) and hands it to the run task,
// which owns it until the run ends. The scalar members never change during a run; the shared members
// are the application's objects, seen and changed by every run and command at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/guarded.h"
#include "agent-core/pricing.h"
#include "approvals/approval_broker.h"
#include "approvals/decision.h"
#include "approvals/estop_latch.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/clock.h"
#include "base/runtime/task_registry.h"
#include "base/runtime/uuid_source.h"
#include "fallback/fallback_state.h"
#include "providers/chat_provider.h"
#include "records/approval_policy.h"
#include "records/provider_id.h"
#include "storage/tool_call_record.h"
#include "storage/usage_store.h"
#include "tools/tool_context.h"
#include "tools/tool_registry.h"

namespace tolvar::agent_core {

/// The chat session and the run a run belongs to.
struct RunIdentity {
  std::string session_id{};
  /// A random version 4 UUID, hyphenated and lower-case.
  std::string run_id{};

  bool operator==(const RunIdentity&) const = default;
};

/// The clocks, id source and threads a run works with. The real clocks and the random id source by
/// default; tests hand in a ManualClock and a counting source. The pool and the registry are the
/// application's and must outlive every run and every task a run starts.
struct AgentRuntime {
  /// Time stamps: usage events, call records, the system prompt's date, costs.
  base::runtime::UtcClock* utc_clock = &base::runtime::system_utc_clock();
  /// Durations and waits: tool time limits, retry delays, reconcile waits, the fallback engine's now.
  base::runtime::MonotonicClock* monotonic_clock = &base::runtime::steady_monotonic_clock();
  /// Ids of messages, approval requests and usage events.
  base::runtime::UuidSource* uuids = &base::runtime::random_uuid_source();
  /// Runs each tool invocation, which the run stops waiting for at a time limit or a stop.
  base::runtime::BlockingPool* blocking_pool = nullptr;
  /// Runs the cost reconciliations, which outlive the run that starts them.
  base::runtime::TaskRegistry* tasks = nullptr;
};

/// The provider clients a run may call; a provider without a usable endpoint (no key) has no entry.
using ProviderMap = std::map<records::ProviderId, std::shared_ptr<const providers::ChatProvider>>;

struct AgentConfig {
  /// Waits of the cost reconciliation after a broken-off OpenRouter call, in order.
  std::vector<std::chrono::nanoseconds> reconcile_delays{std::chrono::seconds(5), std::chrono::seconds(25),
                                                         std::chrono::seconds(90)};
  /// The complete system prompt; when absent the run builds one.
  std::optional<std::string> system_prompt{};
  /// Sampling temperature copied into every model request.
  std::optional<float> temperature{};
  /// Time limit of a tool call whose tool names none.
  std::chrono::nanoseconds tool_timeout = std::chrono::seconds(120);
  /// How many of the newest tool screenshots survive context trimming.
  std::uint64_t keep_images = 3;
  /// Most steps the run may take.
  std::uint32_t max_steps = 50;
  /// Most model-call attempts in one step.
  std::uint32_t max_attempts = 4;
  /// Output token limit of every request and cap of the output estimate.
  std::uint32_t max_tokens = 4096;
  /// Seconds east of UTC of the local time zone when the message was sent.
  std::int32_t utc_offset = 0;
  /// What every tool call of the run receives; its pause gate is the run's.
  tools::ToolContext tool_context{};
  ProviderMap providers{};
  /// Shared: the application's approval policy, extended by always-allow answers.
  std::shared_ptr<RwGuarded<records::ApprovalPolicy>> policy{};
  /// Shared: grants of approve_session answers.
  std::shared_ptr<MutexGuarded<approvals::SessionGrants>> session_grants{};
  /// Shared: the emergency-stop flag and the current stop token.
  std::shared_ptr<approvals::EStopLatch> estop_latch{};
  /// Shared: where approval requests go (the application's broker).
  std::shared_ptr<approvals::Approver> approver{};
  /// Shared: the price table and the budget context, with the pricing layer's functions.
  std::shared_ptr<Pricing> pricing{};
  /// Shared: where the usage of every model call is recorded.
  std::shared_ptr<storage::UsageStore> usage_store{};
  /// Shared: chain, cool-downs, learned capabilities.
  std::shared_ptr<MutexGuarded<fallback::FallbackState>> fallback{};
  /// The run's tools, in name order.
  tools::ToolRegistry tools{};
  /// Records every tool call; absent means nothing is recorded.
  std::shared_ptr<storage::ToolCallRecorder> recorder{};
  AgentRuntime runtime{};
};

/// A fresh id from the runtime's source: a version 4 UUID, 36 characters, hyphenated, lower-case.
[[nodiscard]] std::string new_uuid_text(const AgentRuntime& runtime);

}  // namespace tolvar::agent_core
