#pragma once
// AgentConfig: everything one agent run is given. The command layer builds one per run (from the
// defaults below, with the system prompt, the limits and the offset set) and hands it to the run task,
// which owns it until the run ends. It comes in parts by what the run's functions use: the limits
// (RunLimits), what the run's requests and tool calls carry, the application's shared objects
// (SharedServices, seen and changed by every run and command at once) and the clocks and threads
// (AgentRuntime). Everything but the shared objects stays as it is for the whole run.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approvals/approval_broker.h"
#include "approvals/decision.h"
#include "approvals/estop_latch.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/clock.h"
#include "base/runtime/synchronized.h"
#include "base/runtime/task_registry.h"
#include "base/runtime/uuid_source.h"
#include "fallback/fallback_state.h"
#include "pricing/shared_price_table.h"
#include "providers/chat_provider.h"
#include "records/approval_policy.h"
#include "records/provider_id.h"
#include "storage/tool_call_record.h"
#include "storage/usage_store.h"
#include "tools/tool_context.h"
#include "tools/tool_registry.h"
#include "usage/budget_context.h"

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

/// How far one run may go: counts and time limits, fixed for the run.
struct RunLimits {
  /// Most steps the run may take.
  std::uint32_t max_steps = 50;
  /// Most model-call attempts in one step.
  std::uint32_t max_attempts = 4;
  /// Output token limit of every request and cap of the output estimate.
  std::uint32_t max_tokens = 4096;
  /// Time limit of a tool call whose tool names none.
  std::chrono::nanoseconds tool_timeout = std::chrono::seconds(120);
  /// How many of the newest tool screenshots survive context trimming.
  std::uint64_t keep_images = 3;
};

/// The application's objects that a run shares with every other run and command. Each member is always
/// set except `recorder`; each is safe from any thread, under the lock it comes with where it has one.
struct SharedServices {
  /// The application's approval policy, extended by always-allow answers.
  std::shared_ptr<base::runtime::SharedSynchronized<records::ApprovalPolicy>> policy{};
  /// Grants of approve_session answers.
  std::shared_ptr<base::runtime::Synchronized<approvals::SessionGrants>> session_grants{};
  /// The emergency-stop flag and the current stop token.
  std::shared_ptr<approvals::EStopLatch> estop_latch{};
  /// Where approval requests go (the application's broker).
  std::shared_ptr<approvals::Approver> approver{};
  /// The price table; each model-call attempt prices from the snapshot it takes at its start.
  std::shared_ptr<pricing::SharedPriceTable> prices{};
  /// The budgets and the remaining OpenRouter credit; each attempt copies them at its start.
  std::shared_ptr<base::runtime::SharedSynchronized<usage::BudgetContext>> budget_context{};
  /// Where the usage of every model call is recorded.
  std::shared_ptr<storage::UsageStore> usage_store{};
  /// Chain, cool-downs, learned capabilities. A run holds its lock for one engine operation and never
  /// while it waits on the store; the one exception, the run task saving the learned capabilities,
  /// takes the store's lock inside it, so the order is always this lock first, then the store's.
  std::shared_ptr<base::runtime::Synchronized<fallback::FallbackState>> fallback{};
  /// Records every tool call; absent means nothing is recorded.
  std::shared_ptr<storage::ToolCallRecorder> recorder{};
};

struct AgentConfig {
  RunLimits limits{};
  /// The complete system prompt; when absent the run builds one.
  std::optional<std::string> system_prompt{};
  /// Sampling temperature copied into every model request.
  std::optional<float> temperature{};
  /// Seconds east of UTC of the local time zone when the message was sent.
  std::int32_t utc_offset = 0;
  /// Waits of the cost reconciliation after a broken-off OpenRouter call, in order.
  std::vector<std::chrono::nanoseconds> reconcile_delays{std::chrono::seconds(5), std::chrono::seconds(25),
                                                         std::chrono::seconds(90)};
  /// What every tool call of the run receives; its pause gate is the run's.
  tools::ToolContext tool_context{};
  /// The run's tools, in name order.
  tools::ToolRegistry tools{};
  ProviderMap providers{};
  /// Why a provider has no client, where the launch knows more than that no key is stored (a locked
  /// key vault, a key that would travel in the clear): a run's error for that provider says this text
  /// instead of "provider {} is not configured (no API key)".
  std::map<records::ProviderId, std::string> unavailable_providers{};
  SharedServices shared{};
  AgentRuntime runtime{};
};

/// A fresh id from the runtime's source: a version 4 UUID, 36 characters, hyphenated, lower-case.
[[nodiscard]] std::string new_uuid_text(const AgentRuntime& runtime);

}  // namespace tolvar::agent_core
