#pragma once
// The tests every client of a service with a key header of its own passes against a loopback server
// that speaks the service's wire format: what it sends, the streams it reads (whole, cut, broken off,
// failed, cancelled), its model list and the operations it does not have. A wire folder instantiates
// them with a trait that says how its service writes each of these:
//
//   struct AnthropicWire { static constexpr ProviderId kProvider = ProviderId::Anthropic; … };
//   namespace tolvar::testing {
//   INSTANTIATE_TYPED_TEST_SUITE_P(Anthropic, WireClientTest, AnthropicWire);
//   }
//
// What a trait gives (every member static):
//   kProvider                         the provider id the client reports
//   new_client(config, timing)        a shared client
//   kBasePath, kTestKey               the base URL's path on the server, the key of most tests
//   kKeyHeader, fixed_headers()       the header the key travels in; headers every request carries
//   chat_target(), chat_body()        where the hello request goes and its body
//   models_target()                   where the model list is asked for
//   hello_request(), hello_stream(), hello_items()
//                                     a turn, the stream the server answers it with, the items read
//   stream_reply(pieces), models_reply(elements)
//   kCutEvery                         the byte count the hello stream is cut into pieces of
//   opening_with_text(text)           the start of a stream whose first item is `text`
//   kGenerationId                     the generation id the streams carry
//   untravelled_cases(base_url)       configurations refused before anything is sent
//   redirect_cases(elsewhere)         a redirect of the turn and one of the model list
//   transcript_cases(), failed_cases()
//   images_reply(), image_messages(), images_done()
//   model_list_reply(), model_list(), model_list_cases()
//   stalled_models_reply(), kLookupIdleLimit

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "providers/chat_provider.h"
#include "records/model_info.h"
#include "records/provider_error.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/stalled_lookup.h"
#include "testing/stream_items.h"

namespace tolvar::testing {

/// A configuration the client refuses before it sends anything, with a part of the error's message.
struct UntravelledCase {
  const char* name;
  std::string base_url;
  std::optional<std::string> key;
  std::string message_part;
};

/// A redirect the server answers the turn with and one it answers the model list with.
struct RedirectCases {
  Reply chat;
  int chat_status;
  Reply models;
  int models_status;
};

/// A stream reply and the items the client makes of it.
struct TranscriptCase {
  const char* name;
  Reply reply;
  std::vector<providers::StreamItem> items;
};

/// A failed reply to a turn and its error (retry_after_ms left out of `error`, it is checked apart).
struct FailedReplyCase {
  const char* name;
  Reply reply;
  providers::StreamItem error;
  std::optional<std::uint64_t> retry_after_ms;
};

/// A model-list reply and the error it gives (nullopt: an empty list).
struct ModelListCase {
  const char* name;
  Reply reply;
  std::optional<records::ProviderErrorKind> kind;
  std::string message{};
};

template <typename Wire>
class WireClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  auto client(std::optional<std::string> key = std::string(Wire::kTestKey),
              providers::StreamTiming timing = {}) {
    return Wire::new_client(
        providers::ProviderConfig{.base_url = server->url(Wire::kBasePath), .api_key = std::move(key)},
        timing);
  }

  std::vector<std::string> lines_of(providers::ChatRequest request, std::stop_token token = {}) {
    providers::ChatStream stream = client()->stream_chat(std::move(request), std::move(token));
    return stream_item_lines(drain_stream(stream));
  }

  std::unique_ptr<LoopbackServer> server;
};

TYPED_TEST_SUITE_P(WireClientTest);

// --- what is sent -------------------------------------------------------------------------------

TYPED_TEST_P(WireClientTest, RequestsCarryTheirHeadersAndTheKeyWhenThereIsOne) {
  using Wire = TypeParam;
  auto& server = this->server;
  for (std::optional<std::string> key :
       {std::optional<std::string>(fmt::format("{}-1", Wire::kTestKey)), std::optional<std::string>()}) {
    SCOPED_TRACE(key.value_or("no key"));
    const std::size_t before = server->requests().size();
    server->enqueue(Wire::stream_reply(Wire::hello_stream()));
    server->enqueue(Wire::models_reply({}));
    auto client = this->client(key);
    providers::ChatStream stream = client->stream_chat(Wire::hello_request(), {});
    EXPECT_EQ(stream_item_lines(drain_stream(stream)), stream_item_lines(Wire::hello_items()));
    EXPECT_THAT(client->fetch_models({}), IsOkAndHolds(::testing::IsEmpty()));

    auto requests = server->requests();
    ASSERT_EQ(requests.size() - before, 2u);
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].target);
      for (const auto& [name, value] : Wire::fixed_headers())
        EXPECT_EQ(requests[i].header(name), value) << name;
      EXPECT_EQ(requests[i].header(Wire::kKeyHeader), key);
      EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
      EXPECT_EQ(requests[i].header("user-agent"), "TolvarAgent/0.1.0");
    }
    const auto& chat = requests[before];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.target, Wire::chat_target());
    EXPECT_EQ(chat.header("content-type"), "application/json");
    EXPECT_EQ(chat.body, Wire::chat_body());
    EXPECT_EQ(requests[before + 1].method, "GET");
    EXPECT_EQ(requests[before + 1].target, Wire::models_target());
  }
}

TYPED_TEST_P(WireClientTest, WhatCannotTravelIsRefusedAndNothingIsSent) {
  using Wire = TypeParam;
  for (const UntravelledCase& c : Wire::untravelled_cases(this->server->url(Wire::kBasePath))) {
    SCOPED_TRACE(c.name);
    auto client = Wire::new_client(providers::ProviderConfig{.base_url = c.base_url, .api_key = c.key}, {});
    providers::ChatStream stream = client->stream_chat(Wire::hello_request(), {});
    auto items = drain_stream(stream);
    ASSERT_EQ(items.size(), 1u);
    const auto* error = std::get_if<records::ProviderErrorInfo>(&items[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, records::ProviderErrorKind::BadRequest);
    EXPECT_THAT(error->message, ::testing::HasSubstr(c.message_part));
    auto models = client->fetch_models({});
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().kind, records::ProviderErrorKind::BadRequest);
  }
  EXPECT_EQ(this->server->connections_accepted(), 0u);
}

// The key would go along to whatever host a redirect names, so none is followed.
TYPED_TEST_P(WireClientTest, RedirectsAreNotFollowed) {
  using Wire = TypeParam;
  auto elsewhere = LoopbackServer::start();
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  RedirectCases redirects = Wire::redirect_cases(**elsewhere);
  this->server->enqueue(redirects.chat);
  this->server->enqueue(redirects.models);
  EXPECT_EQ(this->lines_of(Wire::hello_request()),
            stream_item_lines({error_item(records::ProviderErrorKind::BadRequest,
                                          fmt::format("HTTP {}", redirects.chat_status), std::nullopt,
                                          static_cast<std::uint16_t>(redirects.chat_status))}));
  auto models = this->client()->fetch_models({});
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().status, redirects.models_status);
  EXPECT_EQ((*elsewhere)->connections_accepted(), 0u);
}

// --- what is read -------------------------------------------------------------------------------

TYPED_TEST_P(WireClientTest, TranscriptsGiveTheirItems) {
  using Wire = TypeParam;
  std::string hello;
  for (const std::string& piece : Wire::hello_stream())
    hello += piece;
  // The same stream cut at arbitrary bytes.
  std::vector<std::string> cut;
  for (std::size_t at = 0; at < hello.size(); at += Wire::kCutEvery)
    cut.push_back(hello.substr(at, Wire::kCutEvery));

  std::vector<TranscriptCase> cases = {
      {"a text answer", Wire::stream_reply(Wire::hello_stream()), Wire::hello_items()},
      {"the same cut into pieces", Wire::stream_reply(cut), Wire::hello_items()},
  };
  for (TranscriptCase& c : Wire::transcript_cases())
    cases.push_back(std::move(c));
  for (TranscriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    this->server->enqueue(c.reply);
    EXPECT_EQ(this->lines_of(Wire::hello_request()), stream_item_lines(c.items));
  }
}

TYPED_TEST_P(WireClientTest, ABrokenOffBodyIsATransportError) {
  using namespace std::chrono_literals;
  using Wire = TypeParam;
  this->server->enqueue(Reply(200).chunked().send(Wire::opening_with_text("par")).pause(20ms).abort());
  providers::ChatStream stream = this->client()->stream_chat(Wire::hello_request(), {});
  auto items = drain_stream(stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(stream_item_line(items[0]), stream_item_line(text_item("par")));
  const auto* error = std::get_if<records::ProviderErrorInfo>(&items[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, records::ProviderErrorKind::Interrupted);
  EXPECT_THAT(error->message, ::testing::StartsWith("transport error: "));
  EXPECT_EQ(error->generation_id, Wire::kGenerationId);
}

TYPED_TEST_P(WireClientTest, FailedRepliesAreClassified) {
  using Wire = TypeParam;
  for (FailedReplyCase& c : Wire::failed_cases()) {
    SCOPED_TRACE(c.name);
    this->server->enqueue(c.reply);
    providers::ChatStream stream = this->client()->stream_chat(Wire::hello_request(), {});
    auto items = drain_stream(stream);
    ASSERT_EQ(items.size(), 1u);
    auto* error = std::get_if<records::ProviderErrorInfo>(&items[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->retry_after_ms, c.retry_after_ms);
    error->retry_after_ms.reset();
    EXPECT_EQ(stream_item_line(items[0]), stream_item_line(c.error));
  }
}

TYPED_TEST_P(WireClientTest, CancellationEndsTheStreamAfterItsItems) {
  using namespace std::chrono_literals;
  using Wire = TypeParam;
  this->server->enqueue(Reply(200).chunked().send(Wire::opening_with_text("first")).stall());
  std::stop_source run;
  providers::ChatStream stream = this->client()->stream_chat(Wire::hello_request(), run.get_token());
  auto first = next_stream_item(stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(stream_item_line(*first), stream_item_line(text_item("first")));
  run.request_stop();
  EXPECT_EQ(stream_item_lines(drain_stream(stream)),
            stream_item_lines({error_item(records::ProviderErrorKind::Cancelled, "cancelled")}));
  EXPECT_TRUE(this->server->wait_for_peer_closes(1, 10s));
}

TYPED_TEST_P(WireClientTest, TheRequestsImagesAreCounted) {
  using Wire = TypeParam;
  this->server->enqueue(Wire::images_reply());
  providers::ChatRequest request = Wire::hello_request();
  request.messages = Wire::image_messages();
  EXPECT_EQ(this->lines_of(std::move(request)), stream_item_lines({Wire::images_done()}));
}

// --- the model list and the other operations --------------------------------------------------------

TYPED_TEST_P(WireClientTest, ModelList) {
  using Wire = TypeParam;
  this->server->enqueue(Wire::model_list_reply());
  auto models = this->client()->fetch_models({});
  ASSERT_THAT(models, IsOk());
  EXPECT_EQ(*models, Wire::model_list());

  for (ModelListCase& c : Wire::model_list_cases()) {
    SCOPED_TRACE(c.name);
    this->server->enqueue(c.reply);
    auto result = this->client()->fetch_models({});
    if (!c.kind) {
      EXPECT_THAT(result, IsOkAndHolds(::testing::IsEmpty()));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind);
    EXPECT_EQ(result.error().message, c.message);
    // The model list takes no retry-after.
    EXPECT_EQ(result.error().retry_after_ms, std::nullopt);
  }
}

TYPED_TEST_P(WireClientTest, AStalledModelListEndsAfterTheIdleLimit) {
  using Wire = TypeParam;
  base::runtime::ManualClock clock;
  this->server->enqueue(Wire::stalled_models_reply());
  auto client = this->client("k", {.clock = &clock.monotonic(), .lookup_idle_limit = Wire::kLookupIdleLimit});
  auto result = run_until_given_up(*this->server, clock, Wire::kLookupIdleLimit,
                                   [&] { return client->fetch_models({}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, records::ProviderErrorKind::Timeout);
  EXPECT_EQ(result.error().message, fmt::format("nothing received for {} s", Wire::kLookupIdleLimit.count()));
}

TYPED_TEST_P(WireClientTest, TheOtherOperations) {
  using Wire = TypeParam;
  auto client = this->client();
  EXPECT_EQ(client->provider_id(), Wire::kProvider);
  EXPECT_FALSE(client->is_openrouter());
  EXPECT_THAT(client->generation_cost(Wire::kGenerationId, {}), IsOkAndHolds(std::nullopt));
  EXPECT_EQ(this->server->connections_accepted(), 0u);
}

REGISTER_TYPED_TEST_SUITE_P(WireClientTest, RequestsCarryTheirHeadersAndTheKeyWhenThereIsOne,
                            WhatCannotTravelIsRefusedAndNothingIsSent, RedirectsAreNotFollowed,
                            TranscriptsGiveTheirItems, ABrokenOffBodyIsATransportError,
                            FailedRepliesAreClassified, CancellationEndsTheStreamAfterItsItems,
                            TheRequestsImagesAreCounted, ModelList, AStalledModelListEndsAfterTheIdleLimit,
                            TheOtherOperations);

}  // namespace tolvar::testing
