#include "app/openrouter_key_info.h"

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_services.h"
#include "app/key_commands.h"
#include "app/key_info_refresh.h"
#include "app/run_events.h"
#include "app/settings_service.h"
#include "base/json/json.h"
#include "base/runtime/task_registry.h"
#include "testing/app_fixture.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"
#include "testing/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using tolvar::testing::IsOk;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace records = tolvar::records;
namespace wire = tolvar::testing;
using records::ProviderId;

constexpr std::string_view kLimited = R"({"label":"main","limit":10,"limit_remaining":7.5,"usage":2.5})";

class KeyInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(test.open(), IsOk());
    auto started = wire::LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    use_openrouter(true, true, "/api/v1/");
    ASSERT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenRouter,
                                 tolvar::secrets::SecretString("sk-or-key")),
                IsOk());
  }
  app::AppState& state() { return test.state(); }
  void use_openrouter(bool enabled, bool attribution, std::string_view path) {
    records::AppSettings settings = state().settings->snapshot();
    settings.providers[ProviderId::OpenRouter] = {
        .enabled = enabled, .base_url = server->url(path), .attribution = attribution};
    ASSERT_THAT(state().settings->persist(settings), IsOk());
  }
  std::optional<double> credit() { return state().settings->budget_context()->copy().openrouter_credit; }

  /// What "Check now" answers when asked before and after `change`, while the lookup under way, held
  /// until `release`, asks with what was set before: whether the check after the change answered
  /// before that lookup was let go, then the labels of the two answers and of the copy kept.
  struct AroundChange {
    bool without_the_old_lookup = false;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<std::string> kept;
  };
  AroundChange checks_around(const std::function<void()>& change, std::promise<void>& release) {
    const auto label = [](const std::optional<records::OpenRouterKeyInfo>& info) {
      return info.value_or(records::OpenRouterKeyInfo{}).label;
    };
    std::promise<std::optional<records::OpenRouterKeyInfo>> before;
    std::jthread asked_before([&] { before.set_value(app::openrouter_key_info(state(), /*refresh=*/true)); });
    EXPECT_TRUE(server->wait_for_requests(1, 30s));
    change();
    std::promise<std::optional<records::OpenRouterKeyInfo>> after;
    std::jthread asked_after([&] { after.set_value(app::openrouter_key_info(state(), /*refresh=*/true)); });
    auto answered = after.get_future();
    const bool without_the_old_lookup = answered.wait_for(10s) == std::future_status::ready;
    release.set_value();
    return {.without_the_old_lookup = without_the_old_lookup,
            .before = label(before.get_future().get()),
            .after = label(answered.get()),
            .kept = label(app::openrouter_key_info(state(), /*refresh=*/false))};
  }

  TestApp test;
  std::unique_ptr<wire::LoopbackServer> server;
};

TEST_F(KeyInfo, AFetchCachesAnnouncesAndGivesTheCredit) {
  server->enqueue(wire::key_reply(kLimited));
  auto info = app::openrouter_key_info(state(), /*refresh=*/true);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "main");
  EXPECT_EQ(credit(), 7.5);
  EXPECT_EQ(app::openrouter_key_info(state(), /*refresh=*/false), info);
  EXPECT_THAT(test.handle->payloads("openrouter-key"),
              ::testing::ElementsAre(tolvar::base::json::to_json(*info)));
  ASSERT_EQ(server->requests().size(), 1u);
  const wire::RecordedRequest request = server->requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v1/key");  // one "/" despite the base URL's own
  EXPECT_EQ(request.header("authorization"), "Bearer sk-or-key");
  EXPECT_EQ(request.header("x-title"), "Tolvar Agent");
  EXPECT_TRUE(request.header("http-referer"));
}

TEST_F(KeyInfo, NothingIsAskedWithoutAnEnabledProviderAndAKey) {
  EXPECT_EQ(app::openrouter_key_info(state(), /*refresh=*/false), std::nullopt);
  use_openrouter(false, true, "/api/v1");
  EXPECT_EQ(app::openrouter_key_info(state(), /*refresh=*/true), std::nullopt);
  use_openrouter(true, true, "/api/v1");
  {
    // Plain http to another host would show the key to everyone on the way; the loopback server stands
    // in for that host as the proxy every request to it would pass.
    const tolvar::testing::ScopedEnv proxy("http_proxy", server->url("/"));
    records::AppSettings settings = state().settings->snapshot();
    settings.providers[ProviderId::OpenRouter].base_url = "http://openrouter.example/api/v1";
    ASSERT_THAT(state().settings->persist(settings), IsOk());
    EXPECT_EQ(app::openrouter_key_info(state(), /*refresh=*/true), std::nullopt);
  }
  use_openrouter(true, true, "/api/v1");
  ASSERT_THAT(app::delete_api_key(app::key_services(state()), ProviderId::OpenRouter), IsOk());
  EXPECT_EQ(app::openrouter_key_info(state(), /*refresh=*/true), std::nullopt);
  EXPECT_TRUE(server->requests().empty());
}

// A failed fetch answers none and keeps the copy and credit of the last good one; a key without a
// limit clears the credit.
TEST_F(KeyInfo, FailuresKeepTheLastCopy) {
  server->enqueue(wire::key_reply(kLimited));
  ASSERT_TRUE(app::fetch_openrouter_key_info(state()));
  const auto cached = app::openrouter_key_info(state(), false);
  struct Case {
    std::string_view name;
    wire::Reply reply;
  };
  const Case cases[] = {{"refused key", wire::openai_error_reply(401, "User not found")},
                        {"null data", wire::json_reply(200, R"({"data":null})")},
                        {"not JSON", wire::json_reply(200, "<html>")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    EXPECT_EQ(app::fetch_openrouter_key_info(state()), std::nullopt);
    EXPECT_EQ(app::openrouter_key_info(state(), false), cached);
    EXPECT_EQ(credit(), 7.5);
  }
  EXPECT_EQ(test.handle->payloads("openrouter-key").size(), 1u);

  use_openrouter(true, /*attribution=*/false, "/api/v1");
  server->enqueue(wire::key_reply(R"({"label":"main","limit":null,"limit_remaining":null,"usage":3})"));
  ASSERT_TRUE(app::fetch_openrouter_key_info(state()));
  EXPECT_EQ(credit(), std::nullopt);
  EXPECT_EQ(server->requests().back().header("x-title"), std::nullopt);
  EXPECT_EQ(server->requests().back().header("http-referer"), std::nullopt);
}

// A run's end asks for the key information and goes on at once. Whoever asks while the service does not
// answer shares the one lookup: later run ends, and a check, whose wait ends with its own token while the
// lookup goes on. The program's end stops the lookup: a service that never answers does not hold it for
// the lookup's idle limit of a minute.
TEST_F(KeyInfo, ARunsEndDoesNotWaitAndTheProgramsEndStopsTheLookup) {
  server->enqueue(wire::Reply(200).no_answer());
  app::AppRunHost host(state());
  for (int run = 0; run < 5; ++run)
    host.refresh_key_info();
  ASSERT_TRUE(server->wait_for_requests(1, 30s));
  EXPECT_EQ(server->requests()[0].path, "/api/v1/key");
  {
    std::jthread check([&](std::stop_token token) {
      EXPECT_EQ(app::openrouter_key_info(state(), /*refresh=*/true, token), std::nullopt);
    });
  }
  EXPECT_TRUE(state().key_info_refresh.fetching());
  EXPECT_EQ(server->requests().size(), 1u);
  test.close();
  // Far less than the idle limit: a lookup that ignored the stop lets go only after the full minute.
  EXPECT_TRUE(server->wait_for_peer_closes(1, 30s));
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(test.handle->payloads("openrouter-key").empty());
}

// "Check now" right after the key was changed: the lookup under way asks with the key before, so it is
// let go, and the check, and one asked before the change that still waits, get the answer for the key
// set now.
TEST_F(KeyInfo, ACheckAfterTheKeyChangedAnswersForTheNewKey) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server->set_handler([released](const wire::RecordedRequest& request) {
    if (request.header("authorization") == "Bearer sk-or-key") {
      // Bounded, so that a failing test still ends.
      (void)released.wait_for(60s);
      return wire::key_reply(R"({"label":"old","usage":1})");
    }
    return wire::key_reply(R"({"label":"new","usage":2})");
  });
  const AroundChange seen = checks_around(
      [&] {
        EXPECT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenRouter,
                                     tolvar::secrets::SecretString("sk-or-new")),
                    IsOk());
      },
      release);
  EXPECT_TRUE(seen.without_the_old_lookup) << "the check waited for the lookup with the key before";
  EXPECT_EQ(seen.after, "new");
  EXPECT_EQ(seen.before, "new");
  EXPECT_EQ(seen.kept, "new");
  // The old key's lookup, then the new one's; a check that came after that had ended asks once more.
  const std::vector<wire::RecordedRequest> requests = server->requests();
  ASSERT_GE(requests.size(), 2u);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].header("authorization"), "Bearer sk-or-new");
}

// "Check now" right after OpenRouter's base URL was changed: the lookup under way asks at the address
// before, so it is let go, and the check, and one asked before the change that still waits, get the
// answer from the address set now. The old address is asked once.
TEST_F(KeyInfo, ACheckAfterTheAddressChangedAnswersFromTheNewAddress) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server->set_handler([released](const wire::RecordedRequest&) {
    (void)released.wait_for(60s);
    return wire::key_reply(R"({"label":"old","usage":1})");
  });
  auto started = wire::LoopbackServer::start();
  ASSERT_TRUE(started) << started.error();
  const std::unique_ptr<wire::LoopbackServer> moved = std::move(*started);
  moved->set_handler(
      [](const wire::RecordedRequest&) { return wire::key_reply(R"({"label":"new","usage":2})"); });

  const AroundChange seen = checks_around(
      [&] {
        records::AppSettings settings = state().settings->snapshot();
        settings.providers[ProviderId::OpenRouter].base_url = moved->url("/api/v1");
        EXPECT_THAT(state().settings->persist(settings), IsOk());
      },
      release);
  EXPECT_TRUE(seen.without_the_old_lookup) << "the check waited for the lookup at the address before";
  EXPECT_EQ(seen.after, "new");
  EXPECT_EQ(seen.before, "new");
  EXPECT_EQ(seen.kept, "new");
  EXPECT_EQ(server->requests().size(), 1u);
  ASSERT_FALSE(moved->requests().empty());
  EXPECT_EQ(moved->requests()[0].path, "/api/v1/key");
}

// One fetch at a time, shared by whoever asks while it runs; a run that ends meanwhile gets one more
// after it, however many end.
TEST(KeyInfoRefresh, OneFetchAtATimeSharedByWhoeverAsks) {
  constexpr std::string_view kAddress = "https://openrouter.example/api/v1";
  tolvar::base::runtime::TaskRegistry tasks;
  app::KeyInfoRefresh refresh;
  std::counting_semaphore<> finish_one(0);
  std::mutex mutex;
  int fetches = 0;
  int at_once = 0;
  int most_at_once = 0;
  const app::KeyInfoRefresh::Fetch fetch = [&](std::stop_token) {
    int number = 0;
    {
      std::lock_guard lock(mutex);
      number = ++fetches;
      most_at_once = std::max(most_at_once, ++at_once);
    }
    finish_one.acquire();
    std::lock_guard lock(mutex);
    --at_once;
    return std::optional(records::OpenRouterKeyInfo{.label = std::to_string(number)});
  };
  const auto fetched = [&] {
    std::lock_guard lock(mutex);
    return fetches;
  };

  std::vector<std::optional<records::OpenRouterKeyInfo>> answers(4);
  std::vector<std::jthread> checks;
  for (std::size_t i = 0; i < answers.size(); ++i)
    checks.emplace_back([&, i] { answers[i] = refresh.fetch_and_wait(tasks, kAddress, fetch, {}); });
  for (int run = 0; run < 10; ++run)
    refresh.request(tasks, kAddress, fetch);
  ASSERT_TRUE(tolvar::testing::eventually([&] { return fetched() == 1 && refresh.waiting() == 4; }));
  finish_one.release();
  checks.clear();
  for (const auto& answer : answers)
    EXPECT_EQ(answer->label, "1");

  ASSERT_TRUE(tolvar::testing::eventually([&] { return fetched() == 2; }));
  EXPECT_TRUE(refresh.fetching());
  finish_one.release();
  ASSERT_TRUE(tolvar::testing::eventually([&] { return !refresh.fetching(); }));
  EXPECT_EQ(fetched(), 2);

  // Asked with nothing under way, it starts anew.
  finish_one.release();
  EXPECT_EQ(refresh.fetch_and_wait(tasks, kAddress, fetch, {})->label, "3");
  ASSERT_TRUE(tasks.join_all());
  EXPECT_EQ(most_at_once, 1);
}

// The background task fetches only when the user was active within the last ten minutes.
TEST_F(KeyInfo, TheRefreshTaskFetchesWhileTheUserIsActive) {
  server->set_handler([](const wire::RecordedRequest&) { return wire::key_reply(kLimited); });
  std::jthread task([&](std::stop_token token) { app::key_info_refresh_task(state(), token); });
  ASSERT_TRUE(test.clock.wait_for_waiters(1));
  test.clock.advance(600s);                          // no activity yet
  ASSERT_TRUE(test.clock.wait_for_future_waiter());  // it looked and sleeps again
  EXPECT_TRUE(server->requests().empty());

  test.clock.advance(100s);
  state().touch_activity();
  test.clock.advance(500s);                          // 500 s after the activity
  ASSERT_TRUE(test.clock.wait_for_future_waiter());  // it looked and sleeps again
  EXPECT_EQ(server->requests().size(), 1u);

  test.clock.advance(600s);                          // 1100 s after it
  ASSERT_TRUE(test.clock.wait_for_future_waiter());  // it looked and sleeps again
  EXPECT_EQ(server->requests().size(), 1u);
  task.request_stop();
}

}  // namespace
