// The lookups of the OpenAI-compatible client (model list, generation record) under the lookup idle
// limit: a server that stalls fails them with `timeout` once the limit passes without a byte, measured
// on a manual clock.

#include "providers/openai_compat/openai_compat_provider.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "providers/openai_compat/openai_compat_provider.h"
#include "testing/loopback_server.h"
#include "testing/stalled_lookup.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using tolvar::providers::ProviderConfig;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::testing::LoopbackServer;
using tolvar::testing::Reply;

// Each row scripts a different way for the server to fall silent, then expects the same timeout
// from whichever lookup ran. The 500 row matters most: its status has already arrived, yet the
// stall in its body must decide the error kind, not the status.
TEST(ReplyLookup, StalledLookupsEndAfterTheIdleLimit) {
  using Lookup =
      std::function<std::optional<ProviderErrorInfo>(const tolvar::providers::OpenAICompatProvider&)>;
  struct Case {
    const char* name;
    Reply reply;
    Lookup lookup;
  };
  // The two lookups return different result types, so each is wrapped to yield just its error. A
  // lookup that succeeds gives nullopt, which the assertion after the run reports as a failure.
  const Lookup models = [](const auto& client) -> std::optional<ProviderErrorInfo> {
    auto result = client.fetch_models({});
    if (result) return std::nullopt;
    return result.error();
  };
  const Lookup cost = [](const auto& client) -> std::optional<ProviderErrorInfo> {
    auto result = client.generation_cost("gen-1", {});
    if (result) return std::nullopt;
    return result.error();
  };
  Case cases[] = {
      {"a model list without a reply", Reply(200).no_answer(), models},
      {"a model list whose body stalls", Reply(200).chunked().send(R"({"data":[)").stall(), models},
      {"an error page that stalls", Reply(500).chunked().send("<html>").stall(), models},
      {"a generation record without a reply", Reply(200).no_answer(), cost},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps a reply queued for one case from answering the next.
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto server = std::move(*started);
    // The client below receives a pointer into this clock, so the clock is declared first and is
    // destroyed after the client.
    tolvar::base::runtime::ManualClock clock;
    server->enqueue(c.reply);
    auto client = tolvar::providers::new_openai_compat_provider(
        ProviderConfig{.base_url = server->url("/v1")}, ProviderId::OpenRouter,
        {.clock = &clock.monotonic(), .lookup_idle_limit = 2min});
    // The same two minutes are given to the client as its limit and to the helper, and they
    // reappear in the message as 120 s; change all of them together.
    auto error = tolvar::testing::run_until_given_up(*server, clock, 2min, [&] { return c.lookup(*client); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ProviderErrorKind::Timeout);
    EXPECT_EQ(error->message, "nothing received for 120 s");
  }
}

}  // namespace
