// OpenRouter's key service never answers while runs of another provider end one after the other. Each
// run asks for the key information at its end and none waits for it: the service is asked once at a
// time, and the program's threads and descriptors stay where they were. The program ends at once while
// runs wait on questions: those runs, ended by it, ask nothing more.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/run_launch.h"
#include "testing/app_fixture.h"
#include "testing/held_key_service.h"
#include "testing/matchers.h"

namespace {

namespace app = tolvar::app;
using tolvar::testing::IsOk;

// Entries of a folder of /proc/self: the process's threads ("task") or descriptors ("fd").
std::size_t entries_of(const char* folder) {
  const std::filesystem::path path = std::filesystem::path("/proc/self") / folder;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(path), std::filesystem::directory_iterator()));
}

/// The window's end of a run's channel: whether run_finished came.
class EndChannel final : public app::EventChannel {
 public:
  bool send(std::string message) override {
    if (message.find(R"("type":"run_finished")") == std::string::npos) return true;
    std::lock_guard lock(m_mutex);
    m_finished = true;
    return true;
  }
  bool finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
  }

 private:
  mutable std::mutex m_mutex;
  bool m_finished = false;
};

class HungKeyService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(test.open(), IsOk());
    auto started =
        tolvar::testing::HeldKeyService::start(test.state(), tolvar::testing::HeldKeyService::Holds::ForGood);
    ASSERT_TRUE(started) << started.error();
    held = std::move(*started);
  }

  /// Sends a message in a session of its own and waits until its run has left the registry.
  void run_one() {
    auto session = test.state().store->insert_session("chat");
    ASSERT_THAT(session, IsOk());
    auto channel = std::make_shared<EndChannel>();
    ASSERT_THAT(app::send_message(test.state(), session->id, "hi", {}, std::nullopt, channel), IsOk());
    ASSERT_TRUE(tolvar::testing::eventually([&] { return channel->finished(); }));
    ASSERT_TRUE(tolvar::testing::eventually([&] { return test.state().runs.size() == 0; }));
  }

  tolvar::testing::TestApp test;
  // Let go and stopped before the state closes.
  std::unique_ptr<tolvar::testing::HeldKeyService> held;
};

TEST_F(HungKeyService, FinishedRunsLeaveThreadsAndDescriptorsFlat) {
  // The first runs start what lasts: the blocking pool's threads, the kept connections, the key lookup.
  for (int i = 0; i < 5; ++i)
    run_one();
  ASSERT_TRUE(held->key_service->wait_for_requests(1, std::chrono::seconds(30)));
  const std::size_t threads = entries_of("task");
  const std::size_t descriptors = entries_of("fd");

  constexpr int kRuns = 500;
  for (int i = 0; i < kRuns; ++i) {
    run_one();
    if (HasFatalFailure()) return;
  }
  // Left running: the lookup under way (after the service's idle limit, the one that followed it).
  ASSERT_TRUE(tolvar::testing::eventually([&] {
    const std::vector<std::string> running = test.state().tasks().running();
    return running.size() <= 1 && std::ranges::all_of(running, [](const std::string& task) {
             return task == "openrouter key info";
           });
  }));
  const std::size_t threads_after = entries_of("task");
  const std::size_t descriptors_after = entries_of("fd");
  const std::size_t asked = held->key_service->requests().size();
  std::cout << "after " << kRuns << " runs: threads " << threads << " -> " << threads_after
            << ", descriptors " << descriptors << " -> " << descriptors_after << ", key lookups " << asked
            << "\n";
  EXPECT_LE(threads_after, threads + 2);
  EXPECT_LE(descriptors_after, descriptors + 2);
  // One lookup, and one more each time the service's idle limit ended the one under way while runs
  // ended: never two at once.
  EXPECT_GE(asked, 1u);
  EXPECT_EQ(held->most_at_once(), 1u);
}

// The program ends while one run, or five, waits on a question. The end stops the runs, which ask for the
// key information as they end, after the program's tasks were stopped: no lookup starts then, so the end
// does not wait for the key service's idle limit (a minute per lookup).
TEST_F(HungKeyService, TheEndWhileRunsWaitOnQuestionsDoesNotWaitForTheKeyService) {
  held->ollama->set_handler([](const tolvar::testing::RecordedRequest& request) {
    if (request.path == "/v1/models") return tolvar::testing::models_reply({R"({"id":"llama"})"});
    return tolvar::testing::openai_stream_reply(
        {tolvar::testing::sse_data(
             tolvar::testing::tool_call_chunk(0, "call_1", "fs_read", R"({"path":"a"})")),
         tolvar::testing::sse_data(tolvar::testing::finish_chunk("tool_calls")),
         tolvar::testing::sse_done()});
  });
  for (const std::size_t waiting : {std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(waiting);
    if (waiting > 1) {
      ASSERT_THAT(test.open(), IsOk());
    }
    app::AppState& state = test.state();
    tolvar::records::AppSettings settings = state.settings->snapshot();
    settings.approvals.per_tool["fs_read"] = tolvar::records::ToolRule::Ask;
    ASSERT_THAT(state.settings->persist(settings), IsOk());
    for (std::size_t i = 0; i < waiting; ++i) {
      auto session = state.store->insert_session("chat");
      ASSERT_THAT(session, IsOk());
      ASSERT_THAT(
          app::send_message(state, session->id, "read a", {}, std::nullopt, std::make_shared<EndChannel>()),
          IsOk());
    }
    ASSERT_TRUE(tolvar::testing::eventually([&] { return state.broker->pending_count() == waiting; }));

    std::promise<void> ended;
    std::thread closing([&] {
      test.close();
      ended.set_value();
    });
    const bool at_once = ended.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    closing.join();
    EXPECT_TRUE(at_once) << "the end waited for the key service";
  }
}

}  // namespace
