#pragma once
// The agent core tests' fixture: a run configuration wired to the scripted fakes of testing/, a small
// real price table and real budgets, a manual clock, counting ids, the application's pool and task
// registry, and the check that a test leaves no thread behind.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-core/agent_config.h"
#include "agent-core/run_task.h"
#include "base/json/json.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/manual_clock.h"
#include "base/runtime/task_registry.h"
#include "base/runtime/uuid_source.h"
#include "fallback/fallback_state.h"
#include "pricing/price_table.h"
#include "pricing/shared_price_table.h"
#include "records/budget.h"
#include "records/fallback_config.h"
#include "storage/usage_store.h"
#include "testing/agent_fakes.h"
#include "tools/tool_registry.h"
#include "usage/budget_context.h"

namespace tolvar::testing {

using agent_core::AgentConfig;
using agent_core::AgentRuntime;
using agent_core::run_agent;
using agent_core::RunIdentity;
using agent_core::RunLimits;
using agent_core::RunResult;
using agent_core::SharedServices;
using records::ProviderId;
using namespace std::chrono_literals;

/// The threads of this process now.
inline std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      std::size_t count = 0;
      status >> count;
      return count;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return 0;
}

inline records::NormalizedUsage usage_of(std::uint64_t input, std::uint64_t output) {
  return records::NormalizedUsage{.input_tokens = input, .output_tokens = output};
}

inline base::json::Value json_of(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : base::json::Value();
}

inline records::Message user_message(std::string text) {
  return records::Message{
      .id = "user-message", .role = records::Role::User, .parts = {records::part::Text{std::move(text)}}};
}

/// What AgentFixture::spend records besides the cost.
struct Spending {
  /// The run that made the call; by default another one of this session.
  std::string run_id = "an-earlier-run";
  /// What the call answered, which the output estimate of later calls goes by.
  std::uint64_t output_tokens = 0;
};

class AgentFixture : public ::testing::Test {
 public:
  AgentFixture() {
    records::FallbackConfig chain;
    chain.chain = {{ProviderId::OpenRouter, "model/a"},
                   {ProviderId::OpenRouter, "model/b"},
                   {ProviderId::OpenAI, "model/c"}};
    fallback->with_lock([&](fallback::FallbackState& state) {
      state = fallback::new_fallback_state(chain);
      state.jitter = [](base::runtime::MonoTime) -> std::uint64_t { return 0; };
    });

    // The chain's first two entries have prices; model/c has none.
    set_price(ProviderId::OpenRouter, "model/a",
              {.in = 1.0, .out = 2.0, .context = 200000, .tools = true, .vision = true});
    set_price(ProviderId::OpenRouter, "model/b",
              {.in = 0.5, .out = 1.0, .context = 200000, .tools = true, .vision = true});

    config.providers[ProviderId::OpenRouter] = openrouter;
    config.shared = SharedServices{.policy = policy,
                                   .session_grants = session_grants,
                                   .estop_latch = latch,
                                   .approver = approver,
                                   .prices = config.shared.prices,
                                   .budget_context = budgets,
                                   .usage_store = store,
                                   .fallback = fallback,
                                   .recorder = recorder};
    config.tool_context.workspace_roots = {"/work/space"};
    config.runtime = AgentRuntime{.utc_clock = &clock.utc(),
                                  .monotonic_clock = &clock.monotonic(),
                                  .uuids = &uuids,
                                  .blocking_pool = &pool,
                                  .tasks = &tasks};
  }

  void SetUp() override {
    // The first thread a process starts may bring a sanitizer's own helper thread along; start one
    // before counting so that it is there already.
    static const bool warmed_up = [] {
      std::thread([] {}).join();
      return true;
    }();
    (void)warmed_up;
    m_threads_before = thread_count();
  }

  void TearDown() override {
    if (m_run.joinable()) m_run.join();
    ASSERT_TRUE(tasks.join_all());
    pool.shutdown();
    // A joined thread may still be listed for a moment while the kernel finishes it.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (thread_count() > m_threads_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(thread_count(), m_threads_before) << "a test left a thread behind";
  }

  std::shared_ptr<testing::ScriptedTool> add_tool(std::string name) {
    auto tool = std::make_shared<testing::ScriptedTool>(std::move(name));
    tools::register_tool(config.tools, tool);
    return tool;
  }

  /// Runs the whole run on the test's thread.
  RunResult run(std::vector<records::Message> history = {user_message("hello")}) {
    return run_agent(config, sink, identity, std::move(history), run_stop.get_token());
  }

  /// Starts the run on a thread of its own; finish() waits for it.
  void start(std::vector<records::Message> history = {user_message("hello")}) {
    m_run = std::jthread([this, history = std::move(history)]() mutable {
      m_result = run_agent(config, sink, identity, std::move(history), run_stop.get_token());
    });
  }
  RunResult finish() {
    m_run.join();
    return *m_result;
  }

  /// Gives `model` at `provider` the price `price` in the run's table (the catalogue for OpenRouter,
  /// the built-in part for the others). Call before the run starts.
  void set_price(ProviderId provider, const std::string& model, records::ModelPrice price) {
    if (provider == ProviderId::OpenRouter)
      price_table.openrouter[model] = std::move(price);
    else
      price_table.static_table.models[fmt::format("{}:{}", records::provider_id_text(provider), model)] =
          std::move(price);
    config.shared.prices = std::make_shared<pricing::SharedPriceTable>(price_table);
  }

  /// Makes `list` the budgets in force.
  void set_budgets(std::vector<records::Budget> list) {
    budgets->with_lock([&](usage::BudgetContext& context) { context.budgets = std::move(list); });
  }

  /// Records a call of `cost_usd` in the usage store, made now.
  void spend(double cost_usd, Spending spending = {}) {
    ASSERT_TRUE(store->insert_usage_event(storage::UsageEvent{
        .id = fmt::format("spent-{}", ++m_spent),
        .ts = clock.utc().now(),
        .session_id = identity.session_id,
        .run_id = std::move(spending.run_id),
        .provider = ProviderId::OpenRouter,
        .model_requested = "model/a",
        .model_actual = "model/a",
        .usage = {.output_tokens = spending.output_tokens,
                  .cost_usd = cost_usd,
                  .cost_source = records::CostSource::Computed},
    }));
  }

  std::string transcript() const { return testing::normalized_transcript(sink.events()); }

  // Destroyed last: no wait may be left on it.
  base::runtime::ManualClock clock;
  base::runtime::CountingUuidSource uuids;
  base::runtime::BlockingPool pool{base::runtime::BlockingPool::Options{.max_threads = 8}};
  base::runtime::TaskRegistry tasks;

  std::shared_ptr<testing::ScriptedChatProvider> openrouter =
      std::make_shared<testing::ScriptedChatProvider>(ProviderId::OpenRouter, /*is_openrouter=*/true);
  pricing::PriceTable price_table{};
  std::shared_ptr<base::runtime::SharedSynchronized<usage::BudgetContext>> budgets =
      std::make_shared<base::runtime::SharedSynchronized<usage::BudgetContext>>();
  std::shared_ptr<testing::FakeUsageStore> store = std::make_shared<testing::FakeUsageStore>();
  std::shared_ptr<testing::ScriptedApprover> approver = std::make_shared<testing::ScriptedApprover>();
  std::shared_ptr<approvals::EStopLatch> latch = approvals::new_estop_latch();
  std::shared_ptr<testing::RecordingToolCallRecorder> recorder =
      std::make_shared<testing::RecordingToolCallRecorder>();
  std::shared_ptr<base::runtime::SharedSynchronized<records::ApprovalPolicy>> policy =
      std::make_shared<base::runtime::SharedSynchronized<records::ApprovalPolicy>>();
  std::shared_ptr<base::runtime::Synchronized<approvals::SessionGrants>> session_grants =
      std::make_shared<base::runtime::Synchronized<approvals::SessionGrants>>();
  std::shared_ptr<base::runtime::Synchronized<fallback::FallbackState>> fallback =
      std::make_shared<base::runtime::Synchronized<fallback::FallbackState>>();
  testing::RecordingEventSink sink;
  AgentConfig config;
  RunIdentity identity{.session_id = "session-1", .run_id = "run-1"};
  std::stop_source run_stop;

 private:
  std::size_t m_threads_before = 0;
  int m_spent = 0;
  std::optional<RunResult> m_result;
  std::jthread m_run;
};

}  // namespace tolvar::testing
