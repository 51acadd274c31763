// OpenRouter's key service does not answer (until the test lets it) while runs of another provider end
// one after the other. Each run asks for the key information at its end and none waits for it: the
// service is asked once at a time, and the program's threads and descriptors stay where they were.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_services.h"
#include "app/key_commands.h"
#include "app/run_launch.h"
#include "app/settings_service.h"
#include "testing/app_fixture.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"

namespace {

namespace app = tolvar::app;
namespace records = tolvar::records;
namespace wire = tolvar::testing;
using records::ProviderId;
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
    auto key_started = wire::LoopbackServer::start();
    auto model_started = wire::LoopbackServer::start();
    ASSERT_TRUE(key_started && model_started);
    key_service = std::move(*key_started);
    ollama = std::move(*model_started);
    key_service->set_handler([this, released = m_released](const wire::RecordedRequest&) {
      {
        std::lock_guard lock(m_mutex);
        m_most_at_once = std::max(m_most_at_once, ++m_at_once);
      }
      released.wait();
      std::lock_guard lock(m_mutex);
      --m_at_once;
      return wire::key_reply(R"({"label":"main","limit":10,"limit_remaining":7.5,"usage":2.5})");
    });
    ollama->set_handler([](const wire::RecordedRequest&) {
      return wire::openai_stream_reply({wire::sse_data(wire::text_chunk("Hi.")),
                                        wire::sse_data(wire::finish_chunk("stop")), wire::sse_done()});
    });
    records::AppSettings settings = test.state().settings->snapshot();
    settings.providers[ProviderId::OpenRouter] = {.enabled = true, .base_url = key_service->url("/api/v1")};
    settings.providers[ProviderId::Ollama] = {.enabled = true, .base_url = ollama->url("/v1")};
    settings.fallback.chain = {{ProviderId::Ollama, "llama"}};
    settings.shell.enabled = false;
    settings.computer.enabled = false;
    ASSERT_THAT(test.state().settings->persist(settings), IsOk());
    ASSERT_THAT(app::set_api_key(app::key_services(test.state()), ProviderId::OpenRouter,
                                 tolvar::secrets::SecretString("sk-or-key")),
                IsOk());
  }

  void TearDown() override {
    // Let go before the servers, whose threads wait on it, are stopped.
    release();
    test.close();
  }

  void release() {
    if (!m_let_go) {
      m_let_go = true;
      m_release.set_value();
    }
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

  std::size_t most_at_once() {
    std::lock_guard lock(m_mutex);
    return m_most_at_once;
  }

  tolvar::testing::TestApp test;
  std::unique_ptr<wire::LoopbackServer> key_service;
  std::unique_ptr<wire::LoopbackServer> ollama;

 private:
  std::promise<void> m_release;
  std::shared_future<void> m_released = m_release.get_future().share();
  bool m_let_go = false;
  std::mutex m_mutex;
  std::size_t m_at_once = 0;
  std::size_t m_most_at_once = 0;
};

TEST_F(HungKeyService, FinishedRunsLeaveThreadsAndDescriptorsFlat) {
  // The first runs start what lasts: the blocking pool's threads, the kept connections, the key lookup.
  for (int i = 0; i < 5; ++i)
    run_one();
  ASSERT_TRUE(key_service->wait_for_requests(1, std::chrono::seconds(30)));
  const std::size_t threads = entries_of("task");
  const std::size_t descriptors = entries_of("fd");

  constexpr int kRuns = 500;
  for (int i = 0; i < kRuns; ++i) {
    run_one();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(tolvar::testing::eventually(
      [&] { return test.state().tasks().running() == std::vector<std::string>{"openrouter key info"}; }));
  const std::size_t threads_after = entries_of("task");
  const std::size_t descriptors_after = entries_of("fd");
  std::cout << "after " << kRuns << " runs: threads " << threads << " -> " << threads_after
            << ", descriptors " << descriptors << " -> " << descriptors_after << "\n";
  EXPECT_LE(threads_after, threads + 2);
  EXPECT_LE(descriptors_after, descriptors + 2);
  EXPECT_EQ(key_service->requests().size(), 1u);

  // Answered, it is asked once more for the runs that ended meanwhile, and then no more.
  release();
  ASSERT_TRUE(tolvar::testing::eventually([&] { return !test.state().key_info_refresh.fetching(); }));
  EXPECT_EQ(key_service->requests().size(), 2u);
  EXPECT_EQ(most_at_once(), 1u);
  EXPECT_EQ(test.state().key_info_cache.copy()->limit_remaining, 7.5);
}

}  // namespace
