#include "app/run_registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/run_events.h"
#include "base/json/json.h"
#include "records/message.h"
#include "records/run_watch.h"
#include "testing/app_fixture.h"
#include "testing/matchers.h"
#include "testing/run_watch_events.h"

namespace {

namespace app = tolvar::app;
namespace tools = tolvar::tools;
namespace json = tolvar::base::json;
namespace records = tolvar::records;
namespace ae = tolvar::records::agent_event;
using records::AgentEvent;
using records::RunWatchMessage;
using records::run_watch::LiveRun;
using records::run_watch::LiveRuns;
using records::run_watch::RunEvent;
using ::testing::ElementsAre;
using tolvar::testing::watch_events::kStep2;
using tolvar::testing::watch_events::question;
using tolvar::testing::watch_events::requested;

struct Registered {
  std::stop_source stop;
  tools::PauseGate pause = tools::new_pause_gate();
};

// One run's controls reach only that run, and an unknown id is answered with false.
TEST(RunRegistry, ControlsReachOnlyTheNamedRun) {
  app::RunRegistry registry;
  Registered a;
  Registered b;
  registry.add("a", "s", a.stop, a.pause);
  registry.add("b", "s", b.stop, b.pause);

  EXPECT_TRUE(registry.pause("a", "Paused by the user"));
  EXPECT_TRUE(registry.pause("a", "another reason"));  // the first reason stays
  EXPECT_EQ(a.pause.pause_reason(), "Paused by the user");
  EXPECT_EQ(b.pause.pause_reason(), std::nullopt);

  EXPECT_TRUE(registry.resume("a"));
  EXPECT_EQ(a.pause.pause_reason(), std::nullopt);

  EXPECT_TRUE(registry.stop("b"));
  EXPECT_TRUE(b.stop.stop_requested());
  EXPECT_FALSE(a.stop.stop_requested());

  for (const char* unknown : {"", "c", "A"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(registry.stop(unknown));
    EXPECT_FALSE(registry.pause(unknown, "x"));
    EXPECT_FALSE(registry.resume(unknown));
    EXPECT_FALSE(registry.contains(unknown));
  }

  registry.remove("b");
  registry.remove("b");  // gone already: nothing happens
  EXPECT_FALSE(registry.contains("b"));
  EXPECT_FALSE(registry.stop("b"));
  EXPECT_EQ(registry.size(), 1u);
}

// The first registration of an id holds: a second one with the same id does not replace its controls.
TEST(RunRegistry, FirstRegistrationOfAnIdHolds) {
  app::RunRegistry registry;
  Registered first;
  Registered second;
  registry.add("r", "s", first.stop, first.pause);
  registry.add("r", "s", second.stop, second.pause);
  EXPECT_TRUE(registry.stop("r"));
  EXPECT_TRUE(first.stop.stop_requested());
  EXPECT_FALSE(second.stop.stop_requested());
}

// stop_all stops every run registered, and leaves the entries for the runs to remove.
TEST(RunRegistry, StopAllStopsEveryRunAndKeepsTheEntries) {
  app::RunRegistry registry;
  std::vector<Registered> runs(3);
  for (std::size_t i = 0; i < runs.size(); ++i)
    registry.add("run-" + std::to_string(i), "s", runs[i].stop, runs[i].pause);
  registry.stop_all();
  for (const Registered& run : runs)
    EXPECT_TRUE(run.stop.stop_requested());
  EXPECT_EQ(registry.size(), runs.size());
}

// Launches, ends, stops and pauses from many threads at once, as the commands, the emergency stop and
// the run tasks do: ThreadSanitizer sees every access, and every run registered when stop_all ran, and
// not removed before, is stopped.
TEST(RunRegistry, ConcurrentUseFromManyThreads) {
  app::RunRegistry registry;
  constexpr int kRuns = 200;
  std::vector<Registered> runs(kRuns);
  // Runs that stay registered until the end, so the final stop_all must reach them.
  for (int i = 0; i < kRuns; i += 2)
    registry.add("kept-" + std::to_string(i), "s", runs[i].stop, runs[i].pause);
  {
    std::jthread launches([&] {
      for (int i = 1; i < kRuns; i += 2) {
        const std::string id = "brief-" + std::to_string(i);
        registry.add(id, "s", runs[i].stop, runs[i].pause);
        registry.remove(id);
      }
    });
    std::jthread controls([&] {
      for (int i = 0; i < kRuns; ++i) {
        (void)registry.pause("kept-" + std::to_string(i), "Paused by the user");
        (void)registry.resume("kept-" + std::to_string(i));
        (void)registry.stop("brief-" + std::to_string(i));
        (void)registry.contains("brief-" + std::to_string(i));
      }
    });
    std::jthread estops([&] {
      for (int i = 0; i < 20; ++i)
        registry.stop_all();
    });
  }
  registry.stop_all();
  EXPECT_EQ(registry.size(), std::size_t{kRuns / 2});
  for (int i = 0; i < kRuns; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(runs[i].stop.stop_requested());
    EXPECT_EQ(runs[i].pause.pause_reason(), std::nullopt);
  }
}

// How a page's record marks a delta sent as its text alone: the marker, then "t" or "r", then the text.
constexpr std::string_view kDelta =
    "\x01"
    "delta:";

// A page's end of its watch: records what it is sent, on any thread; it can stop listening, as a page
// that was closed or reloaded does. With `deltas` it takes deltas as their text alone, as a page's
// stream does.
struct Page final : app::EventChannel {
  explicit Page(std::uint64_t id = 0, bool deltas = false) : id(id), deltas(deltas) {}
  bool send(std::string message) override {
    std::lock_guard lock(mutex);
    if (!open) return false;
    messages.push_back(std::move(message));
    return true;
  }
  bool carries_deltas() const override { return deltas; }
  bool send_delta(std::string_view text, bool reasoning) override {
    EXPECT_TRUE(deltas) << "a delta as its text alone to a page that does not take it";
    return send(fmt::format("{}{}{}", kDelta, reasoning ? 'r' : 't', text));
  }
  std::uint64_t page() const override { return id; }
  bool listening() const override {
    std::lock_guard lock(mutex);
    return open;
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  // The watch's messages as the page reads them: a delta belongs to the run of the latest run_event.
  std::vector<RunWatchMessage> read() const {
    std::lock_guard lock(mutex);
    std::vector<RunWatchMessage> out;
    std::optional<RunEvent> latest;
    for (const std::string& message : messages) {
      if (message.starts_with(kDelta)) {
        EXPECT_TRUE(latest) << "a delta before any run_event";
        if (!latest) continue;
        RunEvent delta = *latest;
        std::string text = message.substr(kDelta.size() + 1);
        if (message[kDelta.size()] == 'r')
          delta.event = ae::ReasoningDelta{.text = std::move(text)};
        else
          delta.event = ae::TextDelta{.text = std::move(text)};
        out.emplace_back(std::move(delta));
        continue;
      }
      out.push_back(json::from_stored<RunWatchMessage>(message).value());
      const auto* event = std::get_if<RunEvent>(&out.back());
      latest = event != nullptr ? std::optional(*event) : std::nullopt;
    }
    return out;
  }
  // What the run's own channel of this page carried: the events as they are, not watch messages.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex);
    return messages;
  }

  const std::uint64_t id;
  const bool deltas;
  mutable std::mutex mutex;
  bool open = true;
  std::vector<std::string> messages;
};

void forward(app::RunRegistry& registry, std::string_view session, std::string_view run, AgentEvent event,
             app::EventChannel* own = nullptr) {
  registry.forward(session, run, event, json::to_json(event), own);
}

void add_run(app::RunRegistry& registry, std::string run, std::string session) {
  registry.add(std::move(run), std::move(session), std::stop_source(), tools::new_pause_gate());
}

// A page that comes back finds what each live run shows now, in the order the runs started; a run
// that has finished, or has not sent its run_started yet, is not live.
TEST(RunRegistry, AWatchStartsWithWhatEachLiveRunShowsNow) {
  app::RunRegistry registry;
  for (const char* run : {"r1", "r2", "r3", "r4"})
    add_run(registry, run, fmt::format("s{}", run[1]));
  forward(registry, "s1", "r1", ae::RunStarted{.run_id = "r1", .session_id = "s1"});
  forward(registry, "s1", "r1",
          ae::StepStarted{.step = 1, .provider = records::ProviderId::OpenAI, .model = "m"});
  forward(registry, "s1", "r1", ae::TextDelta{.text = "of the first step"});
  forward(registry, "s1", "r1", kStep2);
  forward(registry, "s1", "r1", ae::TextDelta{.text = "Hel"});
  forward(registry, "s1", "r1", ae::TextDelta{.text = "lo"});
  forward(registry, "s1", "r1", requested(2, "c2"));
  forward(registry, "s1", "r1", ae::ApprovalPending{.request = question("q2", "c2")});
  forward(registry, "s2", "r2", ae::RunStarted{.run_id = "r2", .session_id = "s2"});
  forward(registry, "s2", "r2",
          ae::RunFinished{.run_id = "r2", .outcome = records::run_outcome::Completed{}});
  forward(registry, "s3", "r3", ae::RunStarted{.run_id = "r3", .session_id = "s3"});

  auto page = std::make_shared<Page>();
  registry.watch(page);
  const std::vector<AgentEvent> r1 = {
      ae::RunStarted{.run_id = "r1", .session_id = "s1"},
      kStep2,
      requested(2, "c2"),
      ae::ApprovalPending{.request = question("q2", "c2")},
      ae::TextDelta{.text = "Hello"},
  };
  EXPECT_THAT(page->read(),
              ElementsAre(RunWatchMessage(LiveRuns{
                  .runs = {LiveRun{.run_id = "r1", .session_id = "s1", .events = r1},
                           LiveRun{.run_id = "r3",
                                   .session_id = "s3",
                                   .events = {ae::RunStarted{.run_id = "r3", .session_id = "s3"}}}}})));
  // A finished run stays registered until its task removes it.
  EXPECT_TRUE(registry.contains("r2"));
}

// Each event reaches each page once: the page that started the run on the run's own channel only,
// every other watching page through its watch, named by run and session.
TEST(RunRegistry, EachEventReachesEachPageOnce) {
  app::RunRegistry registry;
  add_run(registry, "r1", "s1");
  auto starter = std::make_shared<Page>(1);
  auto starter_watch = std::make_shared<Page>(1);
  auto other = std::make_shared<Page>(2);
  auto third = std::make_shared<Page>(3);
  for (const auto& page : {starter_watch, other, third})
    registry.watch(page);

  const AgentEvent started = ae::RunStarted{.run_id = "r1", .session_id = "s1"};
  const AgentEvent delta = ae::TextDelta{.text = "x"};
  forward(registry, "s1", "r1", started, starter.get());
  forward(registry, "s1", "r1", delta, starter.get());

  EXPECT_THAT(starter->raw(), ElementsAre(json::to_json(started), json::to_json(delta)));
  EXPECT_THAT(starter_watch->read(), ElementsAre(RunWatchMessage(LiveRuns{})));
  for (const auto& page : {other, third}) {
    EXPECT_THAT(page->read(),
                ElementsAre(RunWatchMessage(LiveRuns{}),
                            RunWatchMessage(RunEvent{.run_id = "r1", .session_id = "s1", .event = started}),
                            RunWatchMessage(RunEvent{.run_id = "r1", .session_id = "s1", .event = delta})));
  }

  // The starting page was reloaded: its own channel no longer reaches it, and the new page (a new
  // stream) hears the run through its watch.
  starter->close();
  starter_watch->close();
  auto reloaded = std::make_shared<Page>(4);
  registry.watch(reloaded);
  forward(registry, "s1", "r1", ae::TextDelta{.text = "y"}, starter.get());
  ASSERT_EQ(reloaded->read().size(), 2u);
  EXPECT_EQ(
      reloaded->read()[1],
      RunWatchMessage(RunEvent{.run_id = "r1", .session_id = "s1", .event = ae::TextDelta{.text = "y"}}));
}

// Where a page takes deltas as their text alone, the run's own page gets each so, and a watching page
// after a run_event of the same run; when another run's event came between, the delta comes whole
// first. What each page reads is what the whole messages said.
TEST(RunRegistry, DeltasGoAsTheirTextAloneAfterARunEventOfTheirRun) {
  app::RunRegistry registry;
  add_run(registry, "r1", "s1");
  add_run(registry, "r2", "s2");
  auto starter = std::make_shared<Page>(1, true);
  auto watching = std::make_shared<Page>(2, true);
  auto whole = std::make_shared<Page>(3);
  registry.watch(watching);
  registry.watch(whole);
  const std::vector<std::pair<std::string, AgentEvent>> events = {
      {"r1", ae::TextDelta{.text = "before"}},
      {"r1", ae::RunStarted{.run_id = "r1", .session_id = "s1"}},
      {"r1", ae::TextDelta{.text = "He"}},
      {"r1", ae::ReasoningDelta{.text = "hm"}},
      {"r2", ae::RunStarted{.run_id = "r2", .session_id = "s2"}},
      {"r1", ae::TextDelta{.text = "l\r\n"}},
      {"r1", ae::TextDelta{.text = "lo"}},
      {"r2", ae::TextDelta{.text = "other"}},
  };
  std::vector<RunWatchMessage> expected = {LiveRuns{}};
  for (const auto& [run, event] : events) {
    const std::string session = run == "r1" ? "s1" : "s2";
    forward(registry, session, run, event, run == "r1" ? starter.get() : nullptr);
    expected.emplace_back(RunEvent{.run_id = run, .session_id = session, .event = event});
  }
  EXPECT_EQ(watching->read(), expected);
  EXPECT_EQ(whole->read(), expected);
  const std::string text = std::string(kDelta) + "t";
  EXPECT_THAT(starter->raw(), ElementsAre(text + "before", json::to_json(events[1].second), text + "He",
                                          std::string(kDelta) + "rhm", text + "l\r\n", text + "lo"));
  // Whole: the live runs, both run_started, the first delta of each run after the other's event.
  std::vector<bool> sent_whole;
  for (const std::string& message : watching->raw())
    sent_whole.push_back(!message.starts_with(kDelta));
  EXPECT_THAT(sent_whole, ElementsAre(true, true, true, false, false, true, true, false, true));
}

// Watches of pages that are gone do not pile up: a page that watches again keeps one watch, a closed
// page's watch goes at the next watch or event, and one whose first message does not go out is none.
TEST(RunRegistry, WatchesOfPagesThatAreGoneAreLetGo) {
  app::RunRegistry registry;
  std::vector<std::shared_ptr<Page>> reloads;
  for (std::uint64_t page = 1; page <= 40; ++page) {
    if (!reloads.empty()) reloads.back()->close();
    reloads.push_back(std::make_shared<Page>(page));
    registry.watch(reloads.back());
    registry.watch(reloads.back());
  }
  EXPECT_EQ(registry.watcher_count(), 1u);

  auto steady = std::make_shared<Page>(100);
  registry.watch(steady);
  reloads.back()->close();
  add_run(registry, "r1", "s1");
  forward(registry, "s1", "r1", ae::RunStarted{.run_id = "r1", .session_id = "s1"});
  EXPECT_EQ(registry.watcher_count(), 1u);

  auto refused = std::make_shared<Page>(101);
  refused->close();
  registry.watch(refused);
  EXPECT_EQ(registry.watcher_count(), 1u);
  EXPECT_EQ(steady->read().size(), 2u);
}

// The message of an event written apart is the text the whole message is written as.
TEST(RunRegistry, AnEventWrittenApartReadsAsTheWholeMessage) {
  const AgentEvent event = ae::ToolDecision{.call_id = "c\"1", .tool = "fs_write", .decision = "deny"};
  EXPECT_EQ(records::write_run_event("r\n1", "s\\1", json::to_json(event)),
            json::to_json(RunWatchMessage(RunEvent{.run_id = "r\n1", .session_id = "s\\1", .event = event})));
}

// Whenever a page starts watching while runs stream, what it is told first and what follows add up
// to exactly what each run sent: nothing missing, nothing twice.
TEST(RunRegistry, AWatchDuringRunsMissesNothingAndGetsNothingTwice) {
  app::RunRegistry registry;
  constexpr int kRuns = 3;
  constexpr int kDeltas = 400;
  for (int r = 0; r < kRuns; ++r)
    add_run(registry, fmt::format("r{}", r), "s");
  std::vector<std::jthread> runs;
  std::atomic<int> halfway{0};
  std::atomic<bool> watching{false};
  for (int r = 0; r < kRuns; ++r) {
    runs.emplace_back([&registry, &halfway, &watching, r] {
      const std::string id = fmt::format("r{}", r);
      forward(registry, "s", id, ae::RunStarted{.run_id = id, .session_id = "s"});
      forward(registry, "s", id, kStep2);
      for (int i = 0; i < kDeltas; ++i) {
        // Half the answer is streamed before any page watches, the rest while pages start watching.
        if (i == kDeltas / 2) {
          halfway.fetch_add(1);
          while (!watching.load())
            std::this_thread::yield();
        }
        forward(registry, "s", id, ae::TextDelta{.text = fmt::format("{},", i)});
      }
    });
  }
  while (halfway.load() < kRuns)
    std::this_thread::yield();
  watching = true;
  std::vector<std::shared_ptr<Page>> pages;
  for (std::uint64_t w = 1; w <= 5; ++w) {
    // Some take deltas as their text alone, some whole.
    pages.push_back(std::make_shared<Page>(w, w % 2 == 1));
    registry.watch(pages.back());
  }
  runs.clear();

  std::string whole;
  for (int i = 0; i < kDeltas; ++i)
    whole += fmt::format("{},", i);
  // Every page watched until the end: per run, the kept text and the text that followed are the whole
  // answer.
  for (const auto& page : pages) {
    std::map<std::string, std::string> text;
    for (const RunWatchMessage& message : page->read()) {
      if (const auto* live = std::get_if<LiveRuns>(&message)) {
        for (const LiveRun& run : live->runs)
          for (const AgentEvent& event : run.events)
            if (const auto* delta = std::get_if<ae::TextDelta>(&event)) text[run.run_id] += delta->text;
      } else {
        const auto& event = std::get<RunEvent>(message);
        if (const auto* delta = std::get_if<ae::TextDelta>(&event.event)) text[event.run_id] += delta->text;
      }
    }
    ASSERT_EQ(text.size(), static_cast<std::size_t>(kRuns)) << "page " << page->id;
    for (const auto& [run, streamed] : text)
      EXPECT_EQ(streamed, whole) << run << " on page " << page->id;
  }
}

// The run's sink feeds the registry: the run becomes live with its run_started, the starting page
// hears it on its own channel and another watching page through the watch.
TEST(RunRegistry, TheRunsSinkFeedsTheWatch) {
  tolvar::testing::TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  app::AppState& state = test.state();
  auto session = state.store->insert_session("chat");
  ASSERT_THAT(session, tolvar::testing::IsOk());
  auto begun = state.session_messages->begin_run(
      session->id, records::Message{.id = "u1", .role = records::Role::User, .parts = {}},
      [] { return std::string("unused"); }, state.lost_tool_results);
  ASSERT_THAT(begun, tolvar::testing::IsOk());
  add_run(state.runs, "r1", session->id);
  auto own = std::make_shared<Page>(1);
  auto other = std::make_shared<Page>(2);
  state.runs.watch(other);
  app::RunEventForwarder sink(state, std::move(begun->run), "r1", own, false);
  sink.send_event(ae::RunStarted{.run_id = "r1", .session_id = session->id});
  sink.send_event(ae::TextDelta{.text = "x"});
  EXPECT_EQ(own->raw().size(), 2u);
  EXPECT_EQ(other->read().size(), 3u);
  ASSERT_EQ(state.runs.live_runs().runs.size(), 1u);
  EXPECT_EQ(state.runs.live_runs().runs[0].session_id, session->id);
}

}  // namespace
