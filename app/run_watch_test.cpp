#include "app/run_watch.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/run_events.h"
#include "base/json/json.h"
#include "records/run_watch.h"
#include "testing/app_fixture.h"
#include "testing/matchers.h"

namespace {

namespace app = tolvar::app;
namespace json = tolvar::base::json;
namespace records = tolvar::records;
namespace ae = tolvar::records::agent_event;
using records::AgentEvent;
using records::RunWatchMessage;
using records::run_watch::LiveRun;
using records::run_watch::LiveRuns;
using records::run_watch::RunEvent;
using ::testing::ElementsAre;

// A channel that records what it is sent, on any thread, and can stop taking messages.
struct Recorded final : app::EventChannel {
  bool send(std::string message) override {
    std::lock_guard lock(mutex);
    if (!open) return false;
    messages.push_back(std::move(message));
    return true;
  }
  std::vector<RunWatchMessage> read() {
    std::lock_guard lock(mutex);
    std::vector<RunWatchMessage> out;
    for (const std::string& message : messages)
      out.push_back(json::from_stored<RunWatchMessage>(message).value());
    return out;
  }
  std::mutex mutex;
  bool open = true;
  std::vector<std::string> messages;
};

void forward(app::RunWatch& watch, std::string_view session, std::string_view run, AgentEvent event) {
  watch.forward(session, run, event, json::to_json(event));
}

records::ApprovalRequest question(std::string id, std::string call_id) {
  return records::ApprovalRequest{.id = std::move(id),
                                  .run_id = "r1",
                                  .step = 2,
                                  .call_id = std::move(call_id),
                                  .tool = "fs_write",
                                  .risk = records::PermissionClass::Write,
                                  .model = "openai:m",
                                  .summary = "Modify /w/a.txt",
                                  .reason = "writes need approval",
                                  .detail = records::approval_detail::Diff{.path = "/w/a.txt", .diff = "+x"}};
}

ae::ToolCallRequested requested(std::uint32_t step, std::string id) {
  return ae::ToolCallRequested{.step = step, .call = {.id = std::move(id), .name = "fs_write", .args = {}}};
}

const ae::StepStarted kStep2{.step = 2, .provider = records::ProviderId::OpenAI, .model = "m"};

// A page that comes back finds what the run shows now: its session, step and model, the calls of
// the step with their decisions, the question it waits on, the text streamed in the step and the pause;
// what an earlier step streamed, and questions already answered, stay away.
TEST(RunWatch, AWatchStartsWithWhatEachLiveRunShowsNow) {
  app::RunWatch watch;
  forward(watch, "s1", "r1", ae::RunStarted{.run_id = "r1", .session_id = "s1"});
  forward(watch, "s1", "r1",
          ae::StepStarted{.step = 1, .provider = records::ProviderId::OpenAI, .model = "m"});
  forward(watch, "s1", "r1", ae::TextDelta{.text = "of the first step"});
  forward(watch, "s1", "r1", requested(1, "c0"));
  forward(watch, "s1", "r1", kStep2);
  forward(watch, "s1", "r1", ae::TextDelta{.text = "Hel"});
  forward(watch, "s1", "r1", ae::TextDelta{.text = "lo"});
  forward(watch, "s1", "r1", requested(2, "c1"));
  forward(watch, "s1", "r1", ae::ApprovalPending{.request = question("q1", "c1")});
  forward(watch, "s1", "r1", ae::ToolDecision{.call_id = "c1", .tool = "fs_write", .decision = "allow"});
  forward(watch, "s1", "r1", requested(2, "c2"));
  forward(watch, "s1", "r1", ae::ApprovalPending{.request = question("q2", "c2")});
  forward(watch, "s1", "r1", ae::Paused{.reason = "Paused by the user"});
  // Another run, finished before the page came: not live.
  forward(watch, "s2", "r2", ae::RunStarted{.run_id = "r2", .session_id = "s2"});
  forward(watch, "s2", "r2", ae::RunFinished{.run_id = "r2", .outcome = records::run_outcome::Completed{}});
  // A third, started later, still going.
  forward(watch, "s3", "r3", ae::RunStarted{.run_id = "r3", .session_id = "s3"});

  auto page = std::make_shared<Recorded>();
  watch.watch(page);
  const std::vector<AgentEvent> r1 = {
      ae::RunStarted{.run_id = "r1", .session_id = "s1"},
      kStep2,
      requested(2, "c1"),
      ae::ToolDecision{.call_id = "c1", .tool = "fs_write", .decision = "allow"},
      requested(2, "c2"),
      ae::ApprovalPending{.request = question("q2", "c2")},
      ae::TextDelta{.text = "Hello"},
      ae::Paused{.reason = "Paused by the user"},
  };
  EXPECT_THAT(page->read(),
              ElementsAre(RunWatchMessage(LiveRuns{
                  .runs = {LiveRun{.run_id = "r1", .session_id = "s1", .events = r1},
                           LiveRun{.run_id = "r3",
                                   .session_id = "s3",
                                   .events = {ae::RunStarted{.run_id = "r3", .session_id = "s3"}}}}})));
}

// What a question, a pause or the streamed text leaves behind once the run moves on.
TEST(RunWatch, KeptStateFollowsTheRun) {
  struct Case {
    std::string name;
    std::vector<AgentEvent> after_step;  // events after run_started and step 2
    std::vector<AgentEvent> kept;        // what a watch is told after those two
  };
  const records::Message tool_message{.id = "m1", .role = records::Role::Tool, .parts = {}};
  const records::Message answer{.id = "m2", .role = records::Role::Assistant, .parts = {}};
  const Case cases[] = {
      {"a result closes the question of its call",
       {requested(2, "c1"), ae::ApprovalPending{.request = question("q1", "c1")},
        ae::ToolResult{.call_id = "c1", .tool = "fs_write", .summary = "denied"}},
       {requested(2, "c1"), ae::ToolResult{.call_id = "c1", .tool = "fs_write", .summary = "denied"}}},
      {"a decision on another call leaves the question open",
       {requested(2, "c1"), requested(2, "c2"), ae::ApprovalPending{.request = question("q2", "c2")},
        ae::ToolDecision{.call_id = "c1", .tool = "fs_write", .decision = "allow"}},
       {requested(2, "c1"), ae::ToolDecision{.call_id = "c1", .tool = "fs_write", .decision = "allow"},
        requested(2, "c2"), ae::ApprovalPending{.request = question("q2", "c2")}}},
      {"a resume ends the pause", {ae::Paused{.reason = "takeover"}, ae::Resumed{}}, {}},
      {"a reset voids the text", {ae::TextDelta{.text = "a"}, ae::StreamReset{.reason = "retry"}}, {}},
      {"a stored answer takes the text, a tool message does not",
       {ae::TextDelta{.text = "a"}, ae::MessageDone{.message = tool_message}, ae::TextDelta{.text = "b"}},
       {ae::TextDelta{.text = "ab"}}},
      {"an answer stored ends the text",
       {ae::TextDelta{.text = "a"}, ae::MessageDone{.message = answer}},
       {}},
      {"the last error and the last usage stay",
       {ae::ProviderError{.model = "m", .error = {.message = "one"}, .action = "retry"},
        ae::ProviderError{.model = "m", .error = {.message = "two"}, .action = "retry"},
        ae::Usage{.message_id = "m1"}, ae::Usage{.message_id = "m2"}},
       {ae::ProviderError{.model = "m", .error = {.message = "two"}, .action = "retry"},
        ae::Usage{.message_id = "m2"}}},
      {"a switch stays until the next step",
       {ae::ModelSwitched{.to = "openai:n", .reason = "rate limited"}},
       {ae::ModelSwitched{.to = "openai:n", .reason = "rate limited"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::RunWatch watch;
    forward(watch, "s", "r1", ae::RunStarted{.run_id = "r1", .session_id = "s"});
    forward(watch, "s", "r1", kStep2);
    for (const AgentEvent& event : c.after_step)
      forward(watch, "s", "r1", event);
    std::vector<AgentEvent> expected = {ae::RunStarted{.run_id = "r1", .session_id = "s"}, kStep2};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    ASSERT_EQ(watch.live_runs().runs.size(), 1u);
    EXPECT_EQ(watch.live_runs().runs[0].events, expected);
  }
}

// A long answer is kept by its end, cut where a character starts, so a page that comes back goes on
// where the run is; memory stays bounded however long the model writes.
TEST(RunWatch, TheKeptTextIsTheEndOfALongAnswer) {
  app::RunWatch watch;
  forward(watch, "s", "r1", ae::RunStarted{.run_id = "r1", .session_id = "s"});
  forward(watch, "s", "r1", kStep2);
  std::string all;
  const std::string piece = "é€x";  // 2, 3 and 1 bytes
  while (all.size() < 3 * app::kMaxKeptStreamBytes) {
    all += piece;
    forward(watch, "s", "r1", ae::TextDelta{.text = piece});
  }
  const std::string kept = std::get<ae::TextDelta>(watch.live_runs().runs[0].events.back()).text;
  EXPECT_LE(kept.size(), app::kMaxKeptStreamBytes);
  EXPECT_GE(kept.size(), app::kMaxKeptStreamBytes / 2);
  EXPECT_TRUE(all.ends_with(kept));
  EXPECT_TRUE(kept.starts_with("é") || kept.starts_with("€") || kept.starts_with("x")) << kept.substr(0, 4);
}

// After the first message, the watcher gets every event of every run, named by run and session, also
// those of runs it has not seen start; a new watch replaces it, and one that stops taking messages is
// dropped.
TEST(RunWatch, EventsFollowTheWatchUntilAnotherWatchTakesOver) {
  app::RunWatch watch;
  auto first = std::make_shared<Recorded>();
  watch.watch(first);
  forward(watch, "s1", "r1", ae::RunStarted{.run_id = "r1", .session_id = "s1"});
  forward(watch, "s9", "r9", ae::Resumed{});
  auto second = std::make_shared<Recorded>();
  watch.watch(second);
  forward(watch, "s1", "r1", ae::TextDelta{.text = "x"});

  EXPECT_THAT(
      first->read(),
      ElementsAre(RunWatchMessage(LiveRuns{}),
                  RunWatchMessage(RunEvent{.run_id = "r1",
                                           .session_id = "s1",
                                           .event = ae::RunStarted{.run_id = "r1", .session_id = "s1"}}),
                  RunWatchMessage(RunEvent{.run_id = "r9", .session_id = "s9", .event = ae::Resumed{}})));
  ASSERT_EQ(second->read().size(), 2u);
  EXPECT_EQ(second->read()[1], RunWatchMessage(RunEvent{
                                   .run_id = "r1", .session_id = "s1", .event = ae::TextDelta{.text = "x"}}));

  // The page lost its stream: the watch lets it go, and it watches again once it has one.
  second->open = false;
  forward(watch, "s1", "r1", ae::TextDelta{.text = "y"});
  second->open = true;
  forward(watch, "s1", "r1", ae::TextDelta{.text = "z"});
  EXPECT_EQ(second->read().size(), 2u);

  // A watch whose first message does not go out is no watch.
  auto closed = std::make_shared<Recorded>();
  closed->open = false;
  watch.watch(closed);
  closed->open = true;
  forward(watch, "s1", "r1", ae::TextDelta{.text = "!"});
  EXPECT_TRUE(closed->read().empty());
}

// The message of an event written apart is the text the whole message is written as.
TEST(RunWatch, AnEventWrittenApartReadsAsTheWholeMessage) {
  const AgentEvent event = ae::ToolDecision{.call_id = "c\"1", .tool = "fs_write", .decision = "deny"};
  EXPECT_EQ(records::write_run_event("r\n1", "s\\1", json::to_json(event)),
            json::to_json(RunWatchMessage(RunEvent{.run_id = "r\n1", .session_id = "s\\1", .event = event})));
}

// Whenever a page starts watching while runs stream, what it is told first and what follows add up
// to exactly what each run sent: nothing missing, nothing twice.
TEST(RunWatch, AWatchDuringRunsMissesNothingAndGetsNothingTwice) {
  app::RunWatch watch;
  constexpr int kRuns = 3;
  constexpr int kDeltas = 400;
  std::vector<std::jthread> runs;
  std::atomic<int> halfway{0};
  std::atomic<bool> watching{false};
  for (int r = 0; r < kRuns; ++r) {
    runs.emplace_back([&watch, &halfway, &watching, r] {
      const std::string id = fmt::format("r{}", r);
      forward(watch, "s", id, ae::RunStarted{.run_id = id, .session_id = "s"});
      forward(watch, "s", id, kStep2);
      for (int i = 0; i < kDeltas; ++i) {
        // Half the answer is streamed before any page watches, the rest while pages start watching.
        if (i == kDeltas / 2) {
          halfway.fetch_add(1);
          while (!watching.load())
            std::this_thread::yield();
        }
        forward(watch, "s", id, ae::TextDelta{.text = fmt::format("{},", i)});
      }
    });
  }
  while (halfway.load() < kRuns)
    std::this_thread::yield();
  watching = true;
  std::vector<std::shared_ptr<Recorded>> pages;
  for (int w = 0; w < 5; ++w) {
    pages.push_back(std::make_shared<Recorded>());
    watch.watch(pages.back());
  }
  runs.clear();

  std::string whole;
  for (int i = 0; i < kDeltas; ++i)
    whole += fmt::format("{},", i);
  // The last page watched until the end: per run, the kept text and the text that followed are the
  // whole answer.
  std::map<std::string, std::string> text;
  for (const RunWatchMessage& message : pages.back()->read()) {
    if (const auto* live = std::get_if<LiveRuns>(&message)) {
      for (const LiveRun& run : live->runs)
        for (const AgentEvent& event : run.events)
          if (const auto* delta = std::get_if<ae::TextDelta>(&event)) text[run.run_id] += delta->text;
    } else {
      const auto& event = std::get<RunEvent>(message);
      if (const auto* delta = std::get_if<ae::TextDelta>(&event.event)) text[event.run_id] += delta->text;
    }
  }
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [run, streamed] : text)
    EXPECT_EQ(streamed, whole) << run;
}

// The run's own window hears each event before the watch does: a page that started the run knows it
// by its own channel when the same event comes from the watch.
TEST(RunWatch, TheStartingWindowHearsEachEventFirst) {
  tolvar::testing::TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> log;
  };
  auto shared = std::make_shared<Shared>();
  struct Tagged final : app::EventChannel {
    Tagged(std::shared_ptr<Shared> shared, std::string tag)
        : shared(std::move(shared)), tag(std::move(tag)) {}
    bool send(std::string message) override {
      std::lock_guard lock(shared->mutex);
      const bool watch_message = message.starts_with(R"({"kind")");
      shared->log.push_back(watch_message ? tag + " " + json::parse(message)->at("kind").get<std::string>()
                                          : tag);
      return true;
    }
    std::shared_ptr<Shared> shared;
    std::string tag;
  };
  test.state().run_watch.watch(std::make_shared<Tagged>(shared, "watch"));
  app::RunEventForwarder sink(test.state(), "s1", "r1", std::make_shared<Tagged>(shared, "own"), false);
  sink.send_event(ae::RunStarted{.run_id = "r1", .session_id = "s1"});
  sink.send_event(ae::TextDelta{.text = "x"});
  EXPECT_THAT(shared->log,
              ElementsAre("watch live_runs", "own", "watch run_event", "own", "watch run_event"));
  ASSERT_EQ(test.state().run_watch.live_runs().runs.size(), 1u);
  EXPECT_EQ(test.state().run_watch.live_runs().runs[0].session_id, "s1");
}

}  // namespace
