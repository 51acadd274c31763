#include "agent-core/model_turn.h"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/estimates.h"
#include "testing/agent_test_fixture.h"

namespace tolvar::agent_core::test {
namespace {

using namespace tolvar::testing;

using records::ProviderErrorKind;
using testing::done_item;
using testing::error_item;
using testing::reasoning_item;
using testing::text_item;
using testing::tool_call_delta_item;
using testing::tool_call_item;
namespace ae = records::agent_event;
namespace ro = records::run_outcome;

class ModelTurn : public AgentFixture {
 protected:
  /// Runs in the background, letting every retry delay pass on the manual clock.
  RunResult run_through_retries() {
    const auto error_or_end = [](const records::AgentEvent& e) {
      return std::holds_alternative<ae::ProviderError>(e) || std::holds_alternative<ae::RunFinished>(e);
    };
    start();
    for (std::size_t n = 1; sink.wait_for_count(error_or_end, n); ++n) {
      std::vector<records::AgentEvent> events = sink.events();
      std::erase_if(events, [&](const auto& e) { return !error_or_end(e); });
      auto* error = std::get_if<ae::ProviderError>(&events.at(n - 1));
      if (!error) break;
      // The delay starts right after its provider_error; the previous one has ended by then.
      if (error->action.starts_with("retry") && clock.wait_for_waiters(1)) clock.advance(10s);
    }
    return finish();
  }

  template <typename T>
  std::vector<T> of_type() const {
    std::vector<T> found;
    for (const records::AgentEvent& e : sink.events())
      if (auto* t = std::get_if<T>(&e)) found.push_back(*t);
    return found;
  }
};

// How a failed attempt's stream is judged: what counts as streamed (usage recorded, stream reset),
// what error it ends with, and when it counts as cancelled. One attempt per turn here.
TEST_F(ModelTurn, FailedStreams) {
  struct Case {
    std::string name;
    std::vector<providers::StreamItem> items;
    records::RunOutcome outcome;
    std::optional<std::string> reset;  // the stream_reset reason, when one is sent
    std::optional<std::string> note;   // the usage record's fallback reason, when one is made
  };
  const Case cases[] = {
      {"done, then an error",
       {text_item("hi"), done_item(usage_of(1, 1), "model/a"),
        error_item(ProviderErrorKind::BadRequest, "late failure")},
       ro::Paused{"late failure"},
       "late failure",
       "interrupted: BadRequest"},
      {"only complete tool calls, then an error",
       {tool_call_item("c", "t", "{}"), error_item(ProviderErrorKind::BadRequest, "bad tool")},
       ro::Paused{"bad tool"},
       std::nullopt,
       std::nullopt},
      {"neither done nor error",
       {text_item("x")},
       ro::Paused{"1 attempts failed: openrouter:model/a: Interrupted stream ended without completion"},
       "stream ended without completion",
       "interrupted: Interrupted"},
      {"a tool-call fragment counts as streamed",
       {tool_call_delta_item(0, "{\"a\""), error_item(ProviderErrorKind::Decode, "bad chunk")},
       ro::Paused{"bad chunk"},
       "bad chunk",
       "interrupted: Decode"},
      {"reasoning counts as streamed",
       {reasoning_item("thinking"), error_item(ProviderErrorKind::Moderation, "flagged")},
       ro::Paused{"1 attempts failed: openrouter:model/a: Moderation flagged"},
       "flagged",
       "interrupted: Moderation"},
      {"the provider's own cancellation",
       {text_item("x"), error_item(ProviderErrorKind::Cancelled, "cancelled")},
       ro::Cancelled{},
       std::nullopt,
       "cancelled"},
  };
  config.limits.max_attempts = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    openrouter->add_turn(c.items);
    store = std::make_shared<testing::FakeUsageStore>();
    config.shared.usage_store = store;
    RunResult result = run_through_retries();

    EXPECT_EQ(result.outcome, c.outcome);
    auto resets = of_type<ae::StreamReset>();
    EXPECT_EQ(resets.empty() ? std::nullopt : std::optional(resets.at(0).reason), c.reset);
    auto events = store->events();
    EXPECT_EQ(events.empty() ? std::nullopt : events.at(0).fallback_reason, c.note);
    if (!events.empty()) {
      // A broken-off call is charged the whole prompt, as estimated.
      EXPECT_EQ(events.at(0).usage.input_tokens,
                providers::estimate_prompt_tokens(openrouter->requests().back()));
      EXPECT_GT(events.at(0).usage.input_tokens, 0u);
    }
    EXPECT_TRUE(of_type<ae::MessageDone>().empty());
  }
}

TEST_F(ModelTurn, ARetryWithoutDelayGoesOnAtOnce) {
  records::ProviderErrorInfo limited{
      .kind = ProviderErrorKind::RateLimited, .message = "slow down", .retry_after_ms = 0};
  openrouter->add_turn({error_item(limited)});
  openrouter->add_turn({text_item("ok"), done_item(usage_of(1, 1), "model/a")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));  // on the test's thread: no wait
  EXPECT_EQ(of_type<ae::ProviderError>().at(0).action, "retry in 0 ms");
  EXPECT_EQ(of_type<ae::StepStarted>().size(), 2u);
  EXPECT_EQ(of_type<ae::ModelSwitched>().size(), 1u);
}

// The provider's retry-after is honoured up to 10 s, and the wait is taken on the run's clock.
TEST_F(ModelTurn, ARetryWaitsForTheProvidersDelay) {
  records::ProviderErrorInfo limited{
      .kind = ProviderErrorKind::Overloaded, .message = "busy", .retry_after_ms = 7000};
  openrouter->add_turn({error_item(limited)});
  openrouter->add_turn({text_item("ok"), done_item(usage_of(1, 1), "model/a")});
  start();
  ASSERT_TRUE(sink.wait_for_event<ae::ProviderError>());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(6999ms);
  EXPECT_EQ(openrouter->requests().size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(finish().outcome, records::RunOutcome(ro::Completed{}));
  EXPECT_EQ(of_type<ae::ProviderError>().at(0).action, "retry in 7000 ms");
}

TEST_F(ModelTurn, AnEmergencyStopDuringARetryWait) {
  openrouter->add_turn({error_item(ProviderErrorKind::Server, "oops")});
  start();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  latch->latch_estop();
  EXPECT_EQ(finish().outcome, records::RunOutcome(ro::EStopped{}));
  EXPECT_EQ(of_type<ae::StepStarted>().size(), 1u);
}

// A budget at its soft or its hard level sends budget_warning with every status; all ok sends none.
// The call goes ahead either way (the chain selection decides what a hard level blocks).
TEST_F(ModelTurn, BudgetWarningsByLevel) {
  struct Case {
    const char* name;
    double spent_today;  // against a day budget of 5 USD, soft from 4
    bool warned;
  };
  const Case cases[] = {
      {"ok", 0.0, false},
      {"soft", 4.2, true},
      {"hard", 5.0, true},
  };
  // Free of charge here, so that a hard level does not bar the entry from the selection.
  set_price(ProviderId::OpenRouter, "model/a", {.context = 200000, .tools = true, .vision = true});
  set_budgets({{.scope = records::BudgetScope::Run, .hard_usd = 2.0},
               {.scope = records::BudgetScope::Day, .hard_usd = 5.0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    store = std::make_shared<testing::FakeUsageStore>();
    config.shared.usage_store = store;
    if (c.spent_today > 0) spend(c.spent_today);
    openrouter->add_turn({text_item("ok"), done_item(usage_of(1, 1), "model/a")});
    EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
    auto warnings = of_type<ae::BudgetWarning>();
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0].statuses.size(), 2u);
    }
  }
}

// The call is projected from the prompt estimate and the output estimate at the entry's rates: model/a
// costs 1.0 in and 2.0 out per million tokens, and the one call recorded so far answered 500 tokens.
// A message budget that warns at any cost shows the projection.
TEST_F(ModelTurn, BudgetsAreCheckedWithTheProjectedCost) {
  set_budgets({{.scope = records::BudgetScope::Message,
                .hard_usd = 1.0,
                .soft_pct = 0,
                .action_on_soft = records::SoftAction::Warn}});
  spend(0.0, {.output_tokens = 500});
  openrouter->add_turn({text_item("ok"), done_item(usage_of(1, 1), "model/a")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
  auto requests = openrouter->requests();
  double prompt = static_cast<double>(providers::estimate_prompt_tokens(requests.at(0)));
  auto warnings = of_type<ae::BudgetWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_EQ(warnings[0].statuses.size(), 1u);
  EXPECT_EQ(warnings[0].statuses[0].scope, records::BudgetScope::Message);
  EXPECT_DOUBLE_EQ(warnings[0].statuses[0].projected_usd, (prompt * 1.0 + 500 * 2.0) / 1e6);
}

// A soft budget that asks for a downgrade moves the selection to a cheaper entry.
TEST_F(ModelTurn, ASoftBudgetMovesToACheaperModel) {
  set_budgets({{.scope = records::BudgetScope::Day, .hard_usd = 5.0}});
  spend(4.2);
  openrouter->add_turn({text_item("ok"), done_item(usage_of(1, 1), "model/b")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
  auto switched = of_type<ae::ModelSwitched>();
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].to, "openrouter:model/b");
  EXPECT_EQ(switched[0].reason, "budget near limit");
  EXPECT_EQ(of_type<ae::BudgetWarning>().size(), 1u);
}

// The budgets' spending is read before the fallback lock is taken, not while the selection holds it:
// a store that is busy elsewhere cannot hold up every other run's selection.
TEST_F(ModelTurn, NoStoreQueryUnderTheFallbackLock) {
  class LockWatchingStore final : public storage::UsageStore {
   public:
    explicit LockWatchingStore(std::shared_ptr<base::runtime::Synchronized<fallback::FallbackState>> fallback)
        : m_fallback(std::move(fallback)) {}
    std::expected<void, std::string> insert_usage_event(const storage::UsageEvent& event) override {
      return m_inner.insert_usage_event(event);
    }
    std::expected<records::UsageTotals, std::string> query_usage_totals(
        const storage::UsageFilter& filter) override {
      check_lock_free();
      return m_inner.query_usage_totals(filter);
    }
    std::expected<std::vector<std::uint64_t>, std::string> recent_output_tokens(
        std::uint64_t limit) override {
      check_lock_free();
      return m_inner.recent_output_tokens(limit);
    }
    std::expected<bool, std::string> update_usage_event(std::string_view id,
                                                        const records::NormalizedUsage& usage) override {
      return m_inner.update_usage_event(id, usage);
    }
    std::size_t queries = 0;

   private:
    // Asked from another thread: the run's thread may not try a lock it might hold itself.
    void check_lock_free() {
      ++queries;
      const bool free = std::async(std::launch::async, [this] {
                          return m_fallback->try_with_lock([](fallback::FallbackState&) {});
                        }).get();
      EXPECT_TRUE(free) << "a usage query under the fallback lock";
    }
    std::shared_ptr<base::runtime::Synchronized<fallback::FallbackState>> m_fallback;
    testing::FakeUsageStore m_inner;
  };
  auto watching = std::make_shared<LockWatchingStore>(fallback);
  config.shared.usage_store = watching;
  set_budgets({records::DEFAULT_BUDGETS.begin(), records::DEFAULT_BUDGETS.end()});
  openrouter->add_turn({text_item("ok"), done_item(usage_of(1, 1), "model/a")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
  EXPECT_GT(watching->queries, 1u);
}

// The request of each attempt: the selected model, OpenRouter's routing, the trimmed conversation and
// the run's prompt, tools and limits.
TEST_F(ModelTurn, TheRequestCarriesTheRunsSettings) {
  config.temperature = 0.25f;
  config.limits.max_tokens = 1000;
  config.system_prompt = "Be brief.";
  add_tool("t");
  openrouter->add_turn({text_item("ok"), done_item(usage_of(1, 1), "model/a")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
  providers::ChatRequest request = openrouter->requests().at(0);
  EXPECT_EQ(request.model, "model/a");
  EXPECT_EQ(request.system, "Be brief.");
  EXPECT_EQ(request.temperature, 0.25f);
  EXPECT_EQ(request.max_tokens, 1000u);
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0].name, "t");
  ASSERT_TRUE(request.openrouter.has_value());
  EXPECT_EQ(request.openrouter->models.at(0), "model/a");
  EXPECT_EQ(request.messages, std::vector<records::Message>{user_message("hello")});
}

}  // namespace
}  // namespace tolvar::agent_core::test
