/*
 * Tests the stored usage event and its later correction against a fake store, a scripted provider
 * and a clock moved by hand. The tests that let the task run share one order: record the call and
 * start the task, wait until it sleeps on the clock, advance the clock or stop the registry, join,
 * then read what store and provider saw. Waiting for the sleeper first matters, because a delay
 * counts from the moment its sleep begins and an earlier advance would be lost to it.
 */
#include "agent-core/usage_recording.h"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "base/runtime/task_registry.h"
#include "testing/agent_fakes.h"

namespace tolvar::agent_core {
namespace {

using namespace std::chrono_literals;
using records::ProviderId;

// Leaves reconcile_delays at the configuration's default, so the tests with 5, 25 and 90 s depend
// on that default. The runtime holds bare pointers to `clock` and `tasks`, which are declared
// before `config` and so outlive it.
class UsageRecording : public ::testing::Test {
 protected:
  UsageRecording() {
    config.shared.usage_store = store;
    config.runtime.utc_clock = &clock.utc();
    config.runtime.monotonic_clock = &clock.monotonic();
    config.runtime.tasks = &tasks;
  }
  // Joins in the destructor's body, while the members still exist, because a running task uses the
  // clock through a bare pointer.
  ~UsageRecording() override { EXPECT_TRUE(tasks.join_all()); }

  /// Records a broken-off call and starts its reconciliation.
  std::string record_and_reconcile(std::shared_ptr<testing::ScriptedChatProvider> client,
                                   std::optional<std::string> generation_id = "gen-7") {
    std::string id = record_usage(config, identity,
                                  storage::UsageEvent{.provider = client->provider_id(),
                                                      .model_requested = "m",
                                                      .model_actual = "m",
                                                      .usage = estimated,
                                                      .fallback_reason = "interrupted: Server"});
    spawn_usage_reconcile(config, client, std::move(generation_id), id);
    return id;
  }

  base::runtime::ManualClock clock;
  base::runtime::TaskRegistry tasks;
  std::shared_ptr<testing::FakeUsageStore> store = std::make_shared<testing::FakeUsageStore>();
  AgentConfig config;
  RunIdentity identity{.session_id = "s", .run_id = "r"};
  records::NormalizedUsage estimated{.input_tokens = 100,
                                     .output_tokens = 3,
                                     .image_count = 2,
                                     .cost_usd = 0.001,
                                     .cost_source = records::CostSource::Estimated};
  // Differs from `estimated` in tokens, cost and source and names no image count, so a test can
  // tell which usage an event holds and whether the image count survived the update.
  records::NormalizedUsage reported{.input_tokens = 120,
                                    .cached_input_tokens = 10,
                                    .output_tokens = 5,
                                    .cost_usd = 0.002,
                                    .cost_source = records::CostSource::ProviderReported};
  std::shared_ptr<testing::ScriptedChatProvider> openrouter =
      std::make_shared<testing::ScriptedChatProvider>(ProviderId::OpenRouter, /*is_openrouter=*/true);
};

TEST_F(UsageRecording, StoresOneEventAndReturnsItsId) {
  std::string id = record_usage(config, identity,
                                storage::UsageEvent{.message_id = "msg-1",
                                                    .provider = ProviderId::OpenAI,
                                                    .model_requested = "req",
                                                    .model_actual = "actual",
                                                    .usage = estimated,
                                                    .fallback_reason = "rate limited"});
  // The fixture sets no id source, so only the form is checked: a version 4 UUID, with 4 opening
  // the third group and 8, 9, a or b the fourth.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto events = store->events();
  ASSERT_EQ(events.size(), 1u);
  // Comparing the time exactly works because the manual clock stands still between the insert and
  // this line.
  EXPECT_EQ(events[0], (storage::UsageEvent{.id = id,
                                            .ts = clock.utc().now(),
                                            .session_id = "s",
                                            .run_id = "r",
                                            .message_id = "msg-1",
                                            .provider = ProviderId::OpenAI,
                                            .model_requested = "req",
                                            .model_actual = "actual",
                                            .usage = estimated,
                                            .fallback_reason = "rate limited"}));
}

TEST_F(UsageRecording, AFailedInsertStillGivesAnId) {
  store->fail_inserts("disk full");
  std::string id = record_usage(
      config, identity,
      storage::UsageEvent{
          .provider = ProviderId::OpenAI, .model_requested = "m", .model_actual = "m", .usage = estimated});
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(store->events().empty());
}

TEST_F(UsageRecording, ReconcilesOnlyOpenRouterCallsWithAGenerationId) {
  auto openai = std::make_shared<testing::ScriptedChatProvider>(ProviderId::OpenAI);
  record_and_reconcile(openai);
  record_and_reconcile(openrouter, std::nullopt);
  // Cleared last: with no delays nothing would start, and the two calls above would pass without
  // their own conditions being tested.
  config.reconcile_delays.clear();
  record_and_reconcile(openrouter);
  // A task started by mistake would still be listed, asleep on a clock that nobody advances.
  EXPECT_TRUE(tasks.running().empty());
}

TEST_F(UsageRecording, TheFirstAnswerWithUsageCorrectsTheEvent) {
  openrouter->add_generation_cost(reported);
  std::string id = record_and_reconcile(openrouter);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Tests the edge of the first delay: nothing is asked at 4999 ms, and one more millisecond makes
  // the 5 s.
  clock.advance(4999ms);
  EXPECT_TRUE(openrouter->generation_questions().empty());
  clock.advance(1ms);
  ASSERT_TRUE(tasks.join_all());

  EXPECT_EQ(openrouter->generation_questions(), std::vector<std::string>{"gen-7"});
  EXPECT_EQ(store->update_count(), 1u);
  records::NormalizedUsage expected = reported;
  expected.image_count = estimated.image_count;  // the store keeps the image count
  EXPECT_EQ(store->events()[0].usage, expected);
}

// Each wait starts when the previous answer came back: questions at 5, 30 and 120 s; answers without
// usage (or failed ones) leave the estimate, and the task ends after the third.
TEST_F(UsageRecording, AnswersWithoutUsageLeaveTheEstimate) {
  // Covers both ways to get no figures: a failed request first, then two successful answers with
  // no usage in them.
  openrouter->add_generation_cost(std::unexpected(records::ProviderErrorInfo{.message = "not found"}));
  openrouter->add_generation_cost(std::optional<records::NormalizedUsage>{});
  openrouter->add_generation_cost(std::optional<records::NormalizedUsage>{});
  openrouter->add_generation_cost(reported);  // never asked for
  record_and_reconcile(openrouter);
  // Gaps between questions, not times since the start: 5, then 5 + 25 = 30, then 30 + 90 = 120 s.
  const std::chrono::seconds waits[] = {5s, 25s, 90s};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(waits[i]);
    // The question comes after its sleep has ended, so the sleeper that the next round waits for
    // is the next delay's and not this one's.
    ASSERT_TRUE(openrouter->wait_for_generation_questions(i + 1));
  }
  ASSERT_TRUE(tasks.join_all());
  EXPECT_EQ(openrouter->generation_questions().size(), 3u);
  EXPECT_EQ(store->update_count(), 0u);
  EXPECT_EQ(store->events()[0].usage, estimated);
}

TEST_F(UsageRecording, AFailedUpdateEndsTheTask) {
  store->fail_updates("database is locked");
  openrouter->add_generation_cost(reported);
  // A second answer stands ready, so a task that went on after the failed update would show up as
  // a second question.
  openrouter->add_generation_cost(reported);
  record_and_reconcile(openrouter);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  ASSERT_TRUE(tasks.join_all());
  EXPECT_EQ(openrouter->generation_questions().size(), 1u);
  // The failed attempt counts as an update too.
  EXPECT_EQ(store->update_count(), 1u);
}

// The task outlives the run but not the application: stopping the registry ends its wait.
TEST_F(UsageRecording, TheApplicationsEndStopsTheWait) {
  record_and_reconcile(openrouter);
  // Makes sure that the stop meets the task inside its sleep; the clock is not advanced, so only
  // the stop can end it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  tasks.request_stop_all();
  ASSERT_TRUE(tasks.join_all());
  EXPECT_TRUE(openrouter->generation_questions().empty());
}

}  // namespace
}  // namespace tolvar::agent_core
