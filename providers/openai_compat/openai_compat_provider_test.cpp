// The OpenAI-compatible client against a loopback server that speaks the providers' wire format: the
// requests it sends, the streams it reads, and the stream task's cancellation, backpressure and
// failure paths.

#include "providers/openai_compat/openai_compat_provider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/runtime/manual_clock.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"
#include "testing/scoped_env.h"
#include "testing/tinyproxy.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using tolvar::providers::ChatRequest;
using tolvar::providers::ChatStream;
using tolvar::providers::OpenAICompatProvider;
using tolvar::providers::ProviderConfig;
using tolvar::providers::StopReason;
using tolvar::providers::StreamEvent;
using tolvar::providers::StreamItem;
using tolvar::records::CostSource;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::LoopbackServer;
using tolvar::testing::Reply;
using tolvar::testing::StalledListener;
namespace wire = tolvar::testing;
namespace event = tolvar::providers::event;

// A generous bound on "promptly": the waits below end at once when the code works.
constexpr auto kPrompt = 10s;

// Stops its source after a long time, so a test whose cancellation is broken fails instead of hanging.
class Watchdog {
 public:
  Watchdog()
      : m_thread([this](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          // The predicate never holds, so the wait ends after 60 s or when the jthread's
          // destructor requests a stop. The second way lets a test that is done leave at once
          // instead of sitting out the minute.
          if (!never.wait_for(lock, stop, 60s, [] { return false; })) m_source.request_stop();
        }) {}
  std::stop_token token() const { return m_source.get_token(); }

 private:
  // Declared before the thread, so it exists when the thread starts and is destroyed only after
  // the thread has been joined.
  std::stop_source m_source;
  std::jthread m_thread;
};

// Reads until next() gives nothing, which is the end of the stream. The watchdog's token is
// separate from the token given to stream_chat, so reading can go on after a test has cancelled
// the run and the final `cancelled` item is still collected.
std::vector<StreamItem> drain(ChatStream& stream) {
  Watchdog watchdog;
  std::vector<StreamItem> items;
  while (auto item = stream.next(watchdog.token()))
    items.push_back(std::move(*item));
  return items;
}

// Null when the item is an event. The pointer leads into `item`, so the vector holding it must
// outlive its use.
const ProviderErrorInfo* error_of(const StreamItem& item) {
  return std::get_if<ProviderErrorInfo>(&item);
}

// Looks through two variants: an item is an event or an error, and an event is one of several
// kinds. Null means an error or an event of another kind, so tests check for null where a wrong
// kind is a likely failure.
template <typename E>
const E* event_of(const StreamItem& item) {
  const auto* stream_event = std::get_if<StreamEvent>(&item);
  return stream_event == nullptr ? nullptr : std::get_if<E>(stream_event);
}

// The only item of a stream that must end with one error.
ProviderErrorInfo single_error(std::vector<StreamItem> items) {
  // Not fatal, since a function that returns a value cannot use ASSERT. The empty result below
  // lets the caller's own comparisons run and fail instead of reading a missing item.
  EXPECT_EQ(items.size(), 1u);
  if (items.empty() || error_of(items.back()) == nullptr) {
    ADD_FAILURE() << "no error item";
    return {};
  }
  return *error_of(items.back());
}

// The smallest useful conversation: one user message with one text part, no tools and no limits.
// Tests add to it what they need.
ChatRequest hello_request(std::string model = "vendor/model-1") {
  ChatRequest request;
  request.model = std::move(model);
  request.messages.push_back(
      tolvar::records::Message{.id = "m1",
                               .role = tolvar::records::Role::User,
                               .parts = {tolvar::records::Part(tolvar::records::part::Text{"hi"})}});
  return request;
}

// A complete reply in six pieces that a reader turns into three items: "Hel", "lo" and one Done.
// The comment gives no item, and the finish and usage chunks are both folded into Done.
std::vector<std::string> hello_stream() {
  return {wire::sse_comment("OPENROUTER PROCESSING"),
          wire::sse_data(wire::text_chunk("Hel")),
          wire::sse_data(wire::text_chunk("lo")),
          wire::sse_data(wire::finish_chunk("stop")),
          wire::sse_data(wire::usage_chunk(R"({"prompt_tokens":10,"completion_tokens":2,"cost":0.5})")),
          wire::sse_done()};
}

// Gives each test its own server on the loopback interface. A test queues replies with enqueue,
// which are served in that order, then runs a client against the server and looks at the requests
// it recorded.
class OpenAICompatProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use `server`
    // without a null check.
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  // The default base path ends in a slash while the paths asserted below hold no double slash, so
  // these tests also cover the joining of base URL and path.
  std::shared_ptr<OpenAICompatProvider> provider(ProviderId id, std::optional<std::string> key = "sk-test",
                                                 bool attribution = true, std::string base_path = "/v1/") {
    return tolvar::providers::new_openai_compat_provider(
        ProviderConfig{
            .base_url = server->url(base_path), .api_key = std::move(key), .attribution = attribution},
        id);
  }

  // A client whose streams measure their idle limit (kIdleLimit) on `clock`.
  std::shared_ptr<OpenAICompatProvider> timed_provider(ProviderId id,
                                                       tolvar::base::runtime::ManualClock& clock) {
    // The timing holds a pointer to the caller's clock, so the clock must be declared before the
    // client and the stream in order to outlive them.
    return tolvar::providers::new_openai_compat_provider(
        ProviderConfig{.base_url = server->url("/v1/")}, id,
        {.clock = &clock.monotonic(), .idle_limit = kIdleLimit});
  }

  // Three minutes is the "180 s" in the messages that the stall tests compare with.
  static constexpr auto kIdleLimit = std::chrono::minutes(3);
  std::unique_ptr<LoopbackServer> server;
};

// --- what is sent -------------------------------------------------------------------------------

TEST_F(OpenAICompatProviderTest, HeaderMatrix) {
  // `authorization` is the whole header value expected, with nullopt for a header that must be
  // missing; `attributed` says whether the two attribution headers are expected.
  struct Case {
    const char* name;
    ProviderId id;
    std::optional<std::string> key;
    bool attribution;
    std::optional<std::string> authorization;
    bool attributed;
  };
  // Attribution depends on the service and the setting, not on the key: OpenRouter without a key
  // still sends it, and OpenAI with the setting on does not.
  const Case cases[] = {
      {"openrouter with key and attribution", ProviderId::OpenRouter, "sk-or-1", true, "Bearer sk-or-1",
       true},
      {"openrouter without attribution", ProviderId::OpenRouter, "sk-or-1", false, "Bearer sk-or-1", false},
      {"openrouter without key", ProviderId::OpenRouter, std::nullopt, true, std::nullopt, true},
      {"openai never attributes", ProviderId::OpenAI, "sk-2", true, "Bearer sk-2", false},
      {"ollama without key", ProviderId::Ollama, std::nullopt, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record grows over all the cases, so each case looks only at the requests from
    // this index on.
    std::size_t before = server->requests().size();
    // Replies are queued in the order of the calls below: chat, model list, generation cost.
    server->enqueue(wire::openai_stream_reply(hello_stream()));
    server->enqueue(wire::models_reply({}));
    // Queued only where the lookup is really sent. For the other services the reply would stay in
    // the queue and answer the first request of the next case.
    if (c.id == ProviderId::OpenRouter) server->enqueue(wire::generation_reply(R"({"total_cost":1})"));
    auto client = provider(c.id, c.key, c.attribution);
    ChatStream stream = client->stream_chat(hello_request(), {});
    // The chat must be read to its end before the next call, so that the requests arrive in the
    // order the indexes below expect.
    auto items = drain(stream);
    ASSERT_FALSE(items.empty());
    EXPECT_NE(event_of<event::Done>(items.back()), nullptr);
    ASSERT_THAT(client->fetch_models({}), IsOk());
    ASSERT_THAT(client->generation_cost("gen-1", {}), IsOk());

    auto requests = server->requests();
    // The generation lookup is OpenRouter's alone.
    std::size_t expected = c.id == ProviderId::OpenRouter ? 3 : 2;
    // Fatal, because the checks below index `requests` at `before` and `before + 1`.
    ASSERT_EQ(requests.size() - before, expected);
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& request = requests[i];
      SCOPED_TRACE(request.target);
      // Compares optionals, so a header that is sent when none is expected fails just as a wrong
      // value does.
      EXPECT_EQ(request.header("authorization"), c.authorization);
      EXPECT_EQ(request.header("http-referer").has_value(), c.attributed);
      EXPECT_EQ(request.header("x-title"),
                c.attributed ? std::optional<std::string_view>("Tolvar Agent") : std::nullopt);
      if (c.attributed) {
        EXPECT_EQ(request.header("http-referer"), tolvar::providers::kAttributionReferer);
      }
      EXPECT_EQ(request.header("user-agent"), "TolvarAgent/0.1.0");
    }
    const auto& chat = requests[before];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.path, "/v1/chat/completions");
    EXPECT_EQ(chat.header("content-type"), "application/json");
    // Building the same request twice must give the same bytes, so the builder's own output can
    // serve as the expected body.
    EXPECT_EQ(chat.body, client->chat_http_request(hello_request()).body);
    EXPECT_EQ(requests[before + 1].method, "GET");
    EXPECT_EQ(requests[before + 1].target, "/v1/models");
  }
}

TEST_F(OpenAICompatProviderTest, KeyWithALineBreakIsRefusedAndNothingIsSent) {
  // The length 4 is needed for the last key: without it the string would end at the NUL byte and
  // be the harmless "sk".
  for (const std::string& key :
       {std::string("sk-1\r\nX-Injected: 1"), std::string("sk-1\n"), std::string("sk\0x", 4)}) {
    SCOPED_TRACE(key);
    auto client = provider(ProviderId::OpenRouter, key);
    // The two calls report the same refusal in different ways: the stream as its single item,
    // fetch_models as the error of its result.
    ChatStream stream = client->stream_chat(hello_request(), {});
    ProviderErrorInfo error = single_error(drain(stream));
    EXPECT_EQ(error.kind, ProviderErrorKind::BadRequest);
    EXPECT_THAT(error.message, HasSubstr("Authorization"));
    auto models = client->fetch_models({});
    EXPECT_THAT(models, HasError(::testing::Field(&ProviderErrorInfo::kind, ProviderErrorKind::BadRequest)));
  }
  // No connection at all, not merely no request: the header is refused before the client connects.
  EXPECT_EQ(server->connections_accepted(), 0u);
}

TEST_F(OpenAICompatProviderTest, OnlyHttpAndHttpsAreSpoken) {
  for (std::string base : {"file:///etc/", "ftp://127.0.0.1/v1", "gopher://127.0.0.1:70/"}) {
    SCOPED_TRACE(base);
    // Built without the fixture's helper, because the base URL must not be that of the loopback
    // server.
    auto client =
        tolvar::providers::new_openai_compat_provider(ProviderConfig{.base_url = base}, ProviderId::OpenAI);
    ChatStream stream = client->stream_chat(hello_request(), {});
    ProviderErrorInfo error = single_error(drain(stream));
    EXPECT_EQ(error.kind, ProviderErrorKind::BadRequest);
    EXPECT_THAT(error.message, HasSubstr("only http and https"));
    EXPECT_THAT(client->fetch_models({}),
                HasError(::testing::Field(&ProviderErrorInfo::kind, ProviderErrorKind::BadRequest)));
  }
}

TEST_F(OpenAICompatProviderTest, RedirectsAreFollowed) {
  // A 307 requires the method and body to be repeated, unlike a 303, so the second request must
  // carry the same JSON.
  server->enqueue(Reply(307).header("Location", "/v2/chat/completions").send(""));
  server->enqueue(wire::openai_stream_reply(hello_stream()));
  // The provider is a temporary that is gone after this statement, so reading below also shows
  // that a stream does not need its provider object to stay alive.
  ChatStream stream = provider(ProviderId::OpenAI)->stream_chat(hello_request(), {});
  auto items = drain(stream);
  ASSERT_FALSE(items.empty());
  EXPECT_NE(event_of<event::Done>(items.back()), nullptr);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v2/chat/completions");
  EXPECT_EQ(requests[1].body, requests[0].body);
}

// A provider on this machine (Ollama, a local server) is asked directly, whatever proxy the environment
// names: through the proxy it would not be reached, and its key would leave the machine.
TEST_F(OpenAICompatProviderTest, AProviderOnThisMachineIsAskedPastTheProxyOfTheEnvironment) {
  auto proxy = tolvar::testing::Tinyproxy::start();
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  // The variables are set before the client is created, under both spellings and the general name,
  // so whichever one the HTTP library looks at names the proxy.
  tolvar::testing::ScopedEnv lower("http_proxy", (*proxy)->url());
  tolvar::testing::ScopedEnv upper("HTTP_PROXY", (*proxy)->url());
  tolvar::testing::ScopedEnv all("ALL_PROXY", (*proxy)->url());
  server->enqueue(wire::openai_stream_reply(hello_stream()));
  ChatStream stream = provider(ProviderId::Ollama)->stream_chat(hello_request(), {});
  auto items = drain(stream);
  ASSERT_FALSE(items.empty());
  EXPECT_NE(event_of<event::Done>(items.back()), nullptr);
  ASSERT_EQ(server->requests().size(), 1u);
  // tinyproxy marks what it forwards.
  EXPECT_FALSE(server->requests()[0].header("via").has_value());
  // The key does arrive at the local server, so the request was complete and not stripped on the
  // way.
  EXPECT_EQ(server->requests()[0].header("authorization"), std::optional<std::string>("Bearer sk-test"));
}

// --- what is read -------------------------------------------------------------------------------

TEST_F(OpenAICompatProviderTest, StreamCutAtArbitraryBytesGivesTheSameItems) {
  // The whole reply is joined first, so that the cuts below fall anywhere: inside a line, a JSON
  // string or the blank line between events.
  std::string body;
  for (const std::string& piece : hello_stream())
    body += piece;
  // One byte at a time is the hardest split for the parser; body.size() sends everything as one
  // piece.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{64}, body.size()}) {
    SCOPED_TRACE(step);
    std::vector<std::string> pieces;
    // The last piece may be shorter, as substr stops at the end: 20 bytes in steps of 7 give
    // pieces of 7, 7 and 6.
    for (std::size_t at = 0; at < body.size(); at += step)
      pieces.push_back(body.substr(at, step));
    server->enqueue(wire::openai_stream_reply(pieces));
    // Asks for a model other than the one the server names, so the check of done->model below
    // shows that the reply's name is the one reported.
    ChatStream stream = provider(ProviderId::OpenRouter)->stream_chat(hello_request("asked/model"), {});
    auto items = drain(stream);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(event_of<event::TextDelta>(items[0])->text, "Hel");
    EXPECT_EQ(event_of<event::TextDelta>(items[1])->text, "lo");
    const auto* done = event_of<event::Done>(items[2]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->model, wire::kWireModel);
    EXPECT_EQ(done->generation_id, wire::kWireGenerationId);
    EXPECT_TRUE(done->usage_reported);
    EXPECT_EQ(done->usage.input_tokens, 10u);
    // 0.5 has an exact binary form, so comparing the doubles for equality is sound.
    EXPECT_EQ(done->usage.cost_usd, 0.5);
    EXPECT_EQ(done->usage.cost_source, CostSource::ProviderReported);
    EXPECT_EQ(done->stop_reason, StopReason::EndTurn);
  }
}

TEST_F(OpenAICompatProviderTest, FailedRepliesAreClassified) {
  struct Case {
    const char* name;
    Reply reply;
    ProviderErrorKind kind;
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> retry_after_ms;
  };
  // A delay of 7 seconds is expected as 7000 ms. The filled bodies are 2,097,152 and 3,145,728
  // bytes long, and their messages keep 500 characters followed by an ellipsis.
  Case cases[] = {
      {"429 with retry-after 7", wire::openai_error_reply(429, "Rate limit exceeded", "7"),
       ProviderErrorKind::RateLimited, "Rate limit exceeded", 429, 7000},
      // A header value with a byte above 0x7E is treated as absent.
      {"retry-after that is not visible ASCII", wire::openai_error_reply(429, "slow down", "7\xC3\xA9"),
       ProviderErrorKind::RateLimited, "slow down", 429, std::nullopt},
      {"401", wire::openai_error_reply(401, "No auth credentials found"), ProviderErrorKind::Auth,
       "No auth credentials found", 401, std::nullopt},
      {"500 with an HTML page", Reply(500).send("<html>oops</html>"), ProviderErrorKind::Server,
       "<html>oops</html>", 500, std::nullopt},
      // A body past the cap is cut there and classified by the status; its delay is kept.
      {"an error body past its cap", Reply(502).fill(std::uint64_t{2} << 20), ProviderErrorKind::Server,
       std::string(500, 'x') + "\u2026", 502, std::nullopt},
      {"a rate limit with a huge body", Reply(429).header("retry-after", "7").fill(std::uint64_t{3} << 20),
       ProviderErrorKind::RateLimited, std::string(500, 'x') + "\u2026", 429, 7000},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply per case: a client that tried again by itself would take the reply meant for the
    // next case or find none.
    server->enqueue(c.reply);
    ChatStream stream = provider(ProviderId::OpenRouter)->stream_chat(hello_request(), {});
    ProviderErrorInfo error = single_error(drain(stream));
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.retry_after_ms, c.retry_after_ms);
  }
}

TEST_F(OpenAICompatProviderTest, MidStreamErrorChunkIsClassifiedWithTheGenerationId) {
  // More text and the end mark follow the error chunk on purpose. They must not show up, since the
  // error is the last item of a stream.
  server->enqueue(wire::openai_stream_reply(
      {wire::sse_data(wire::text_chunk("par", "gen-42")),
       wire::sse_data(wire::error_chunk(R"({"code":502,"message":"Upstream provider failed"})", "gen-42")),
       wire::sse_data(wire::text_chunk("never")), wire::sse_done()}));
  ChatStream stream = provider(ProviderId::OpenRouter)->stream_chat(hello_request(), {});
  auto items = drain(stream);
  // The text received before the error is still delivered; the error does not replace it.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(event_of<event::TextDelta>(items[0])->text, "par");
  ASSERT_NE(error_of(items[1]), nullptr);
  EXPECT_EQ(error_of(items[1])->kind, ProviderErrorKind::Server);
  EXPECT_EQ(error_of(items[1])->message, "Upstream provider failed");
  EXPECT_EQ(error_of(items[1])->generation_id, "gen-42");
}

TEST_F(OpenAICompatProviderTest, BodyEndingsWithoutCompletion) {
  struct Case {
    const char* name;
    Reply reply;
    std::string message_start;
  };
  // The first body is broken off without its end, after a short pause that gives the text time to
  // arrive. The second ends correctly as HTTP but lacks the finish chunk, so only the dialect can
  // tell that it is incomplete.
  Case cases[] = {
      {"a body cut off mid-transfer",
       Reply(200).chunked().send(wire::sse_data(wire::text_chunk("a"))).pause(20ms).abort(),
       "transport error: "},
      {"a body that simply ends", Reply(200).chunked().send(wire::sse_data(wire::text_chunk("a"))),
       "stream ended before completion"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    ChatStream stream = provider(ProviderId::OpenRouter)->stream_chat(hello_request(), {});
    auto items = drain(stream);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(event_of<event::TextDelta>(items[0]), nullptr);
    ASSERT_NE(error_of(items[1]), nullptr);
    EXPECT_EQ(error_of(items[1])->kind, ProviderErrorKind::Interrupted);
    // Only the start is compared, because the rest of a transport error's text comes from lower
    // layers.
    EXPECT_THAT(error_of(items[1])->message, ::testing::StartsWith(c.message_start));
    // The id came with the one chunk that did arrive and is kept for the error.
    EXPECT_EQ(error_of(items[1])->generation_id, wire::kWireGenerationId);
  }
}

TEST_F(OpenAICompatProviderTest, NoContentIsASuccessfulReplyThatNeverCompleted) {
  // A 204 is a success status, so the failure is not classified by status and error.status stays
  // empty; what is missing is the completed stream.
  server->enqueue(Reply(204));
  ChatStream stream = provider(ProviderId::OpenAI)->stream_chat(hello_request(), {});
  ProviderErrorInfo error = single_error(drain(stream));
  EXPECT_EQ(error.kind, ProviderErrorKind::Interrupted);
  EXPECT_EQ(error.message, "stream ended before completion");
  EXPECT_EQ(error.status, std::nullopt);
}

TEST_F(OpenAICompatProviderTest, TheImagesOfTheRequestAreCounted) {
  // There is no usage chunk, so the image count in Done can come only from the request.
  server->enqueue(wire::openai_stream_reply({wire::sse_data(wire::finish_chunk("stop")), wire::sse_done()}));
  ChatRequest request = hello_request();
  namespace part = tolvar::records::part;
  using tolvar::records::Part;
  // One image directly in a message and one nested in a tool result below: 1 + 1 gives the
  // image_count of 2.
  request.messages[0].parts.push_back(Part(part::Image{.mime = "image/png", .data_b64 = "AA"}));
  request.messages.push_back(tolvar::records::Message{
      .id = "m2",
      .role = tolvar::records::Role::Tool,
      .parts = {
          Part(part::ToolResult{.call_id = "c",
                                .name = "computer",
                                .parts = {Part(part::Image{.mime = "image/png", .data_b64 = "BB"})}})}});
  ChatStream stream = provider(ProviderId::Ollama)->stream_chat(std::move(request), {});
  auto items = drain(stream);
  // Only Done is expected, since the reply holds a finish chunk and no text.
  ASSERT_EQ(items.size(), 1u);
  const auto* done = event_of<event::Done>(items[0]);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->usage.image_count, 2u);
  EXPECT_EQ(done->usage.cost_source, CostSource::Free);
  // Done has a usage record even without figures from the server; this flag tells the two cases
  // apart.
  EXPECT_FALSE(done->usage_reported);
}

// --- stalls -------------------------------------------------------------------------------------------

// A provider that goes quiet holds the run only for the idle limit, then the stream ends with a
// `network` error, which the retry and fallback rules handle. Keep-alive comments and chunks that carry
// nothing do not count as news.
TEST_F(OpenAICompatProviderTest, AStreamThatSaysNothingNewEndsAfterTheIdleLimit) {
  // The idle limit is measured on this clock, so three minutes pass by calls to advance and the
  // test need not wait for them.
  tolvar::base::runtime::ManualClock clock;
  Reply reply = Reply(200).header("Content-Type", "text/event-stream").chunked();
  reply.send(wire::sse_data(wire::text_chunk("first")));
  // The pauses add up to at least 5 s of real time, with comments and empty chunks in turn, so
  // traffic keeps arriving while the clock is moved on.
  for (int i = 0; i < 1000; ++i)
    reply.pause(5ms).send(i % 2 == 0 ? wire::sse_comment("OPENROUTER PROCESSING")
                                     : wire::sse_data(R"({"id":"gen-1","choices":[]})"));
  // Keeps the connection open after the last piece; otherwise the stream could end with the body
  // and not by the limit.
  server->enqueue(reply.stall());
  auto client = timed_provider(ProviderId::OpenRouter, clock);
  ChatStream stream = client->stream_chat(hello_request(), {});
  Watchdog watchdog;
  // Reads the real text first, so that what remains to be read is the error alone.
  auto first = stream.next(watchdog.token());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(event_of<event::TextDelta>(*first)->text, "first");

  // The next read touches the idle timer when it starts waiting, so an advance may land before that
  // and only start a new stretch; advance until the stream has ended.
  std::atomic<bool> ended{false};
  std::jthread advancer([&] {
    while (!ended) {
      // Moves the clock only when something is seen waiting on it; an advance that nobody waits
      // for would measure nothing.
      if (clock.wait_for_waiters(1)) clock.advance(kIdleLimit);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<StreamItem> rest = drain(stream);
  // Must be set before the scope is left: the jthread's destructor joins, and this loop looks at
  // `ended` alone, not at a stop token.
  ended = true;
  ProviderErrorInfo error = single_error(std::move(rest));
  EXPECT_EQ(error.kind, ProviderErrorKind::Network);
  EXPECT_EQ(error.message, "the stream sent nothing new for 180 s");
  EXPECT_EQ(error.generation_id, wire::kWireGenerationId);
  // The server is still stalling and does not close by itself, so the close has to come from the
  // client.
  EXPECT_TRUE(server->wait_for_peer_closes(1, kPrompt));
}

TEST_F(OpenAICompatProviderTest, AProviderThatNeverAnswersEndsAfterTheIdleLimit) {
  tolvar::base::runtime::ManualClock clock;
  // The server takes the request but sends not even a status line, so the limit has to cover the
  // wait for the reply as well as the body.
  server->enqueue(Reply(200).no_answer());
  auto client = timed_provider(ProviderId::OpenAI, clock);
  ChatStream stream = client->stream_chat(hello_request(), {});
  // The request goes out when the stream is read; meanwhile the clock passes the limit.
  std::jthread advancer([&] {
    // The order matters: once the request has arrived and a wait on the clock has begun, one
    // advance by the whole limit is enough. An earlier advance would move the clock before the
    // wait is measured.
    EXPECT_TRUE(server->wait_for_requests(1, kPrompt));
    EXPECT_TRUE(clock.wait_for_waiters(1));
    clock.advance(kIdleLimit);
  });
  ProviderErrorInfo error = single_error(drain(stream));
  EXPECT_EQ(error.kind, ProviderErrorKind::Network);
  // The wording differs from that of a stream that fell silent midway, so the two kinds of stall
  // can be told apart.
  EXPECT_EQ(error.message, "no reply from the provider within 180 s");
  EXPECT_EQ(error.status, std::nullopt);
}

// --- cancellation, backpressure and dropping ------------------------------------------------------

TEST_F(OpenAICompatProviderTest, CancelledBeforeTheReplyGivesOneCancelledItem) {
  // The token is stopped before the stream exists, and no reply is queued: the result must not
  // depend on the server.
  std::stop_source run;
  run.request_stop();
  ChatStream stream = provider(ProviderId::OpenRouter)->stream_chat(hello_request(), run.get_token());
  ProviderErrorInfo error = single_error(drain(stream));
  EXPECT_EQ(error.kind, ProviderErrorKind::Cancelled);
  EXPECT_EQ(error.message, "cancelled");
}

TEST_F(OpenAICompatProviderTest, StalledConnectIsCancelledPromptly) {
  auto stalled = StalledListener::start();
  ASSERT_TRUE(stalled.has_value()) << stalled.error();
  // The connect timeout of 5 minutes is far above the watchdog's 60 s, so it cannot be what ends
  // the stream when cancellation fails.
  auto client = tolvar::providers::new_openai_compat_provider(
      ProviderConfig{.base_url = (*stalled)->url("/v1"), .connect_timeout = std::chrono::minutes(5)},
      ProviderId::OpenAI);
  std::stop_source run;
  ChatStream stream = client->stream_chat(hello_request(), run.get_token());
  std::this_thread::sleep_for(50ms);  // let the connect start; the result is the same either way
  run.request_stop();
  ProviderErrorInfo error = single_error(drain(stream));
  EXPECT_EQ(error.kind, ProviderErrorKind::Cancelled);
  EXPECT_EQ(error.message, "cancelled");
}

TEST_F(OpenAICompatProviderTest, StalledBodyIsCancelledPromptlyAfterItsItems) {
  server->enqueue(Reply(200).chunked().send(wire::sse_data(wire::text_chunk("first"))).stall());
  std::stop_source run;
  ChatStream stream = provider(ProviderId::OpenRouter)->stream_chat(hello_request(), run.get_token());
  Watchdog watchdog;
  // Taking the first item before the stop is requested makes sure that the body was being read; an
  // earlier stop could end the stream without any text.
  auto first = stream.next(watchdog.token());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(event_of<event::TextDelta>(*first)->text, "first");
  run.request_stop();
  // After the first item just one more may follow, the cancellation itself.
  ProviderErrorInfo error = single_error(drain(stream));
  EXPECT_EQ(error.kind, ProviderErrorKind::Cancelled);
  EXPECT_EQ(error.message, "cancelled");
  EXPECT_TRUE(server->wait_for_peer_closes(1, kPrompt));
}

TEST_F(OpenAICompatProviderTest, DroppedStreamClosesTheConnection) {
  server->enqueue(Reply(200).chunked().send(wire::sse_data(wire::text_chunk("first"))).stall());
  {
    // The inner scope ends the stream's life while the reply is still open; nothing is cancelled
    // by token, so closing the connection is left to the destructor.
    ChatStream stream = provider(ProviderId::OpenRouter)->stream_chat(hello_request(), {});
    Watchdog watchdog;
    ASSERT_TRUE(stream.next(watchdog.token()).has_value());
  }
  EXPECT_TRUE(server->wait_for_peer_closes(1, kPrompt));
  // No request is made again.
  EXPECT_EQ(server->requests().size(), 1u);
}

// A reader that stops reading holds the body back: nothing more is read from the connection and the
// server's writes block; once reading resumes every item arrives, in order. Half the pieces are
// reasoning, so that the 32 MiB pass neither the answer's nor the reasoning's cap.
TEST_F(OpenAICompatProviderTest, StoppedReaderMakesTheServerWait) {
  constexpr std::size_t kEvents = 2048;
  // Five characters are left for the number added below, so each piece is 16,384 bytes and 2048 of
  // them make 32 MiB.
  const std::string content(16 * 1024 - 5, 'x');
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kEvents; ++i) {
    // The number is padded to five digits, 7 becoming "00007", so the first five characters show
    // the order later.
    std::string piece = fmt::format("{:05}{}", i, content);
    // Even numbers are text and odd ones reasoning, 16 MiB of each.
    pieces.push_back(wire::sse_data(i % 2 == 0 ? wire::text_chunk(piece) : wire::reasoning_chunk(piece)));
  }
  pieces.push_back(wire::sse_data(wire::finish_chunk("stop")));
  pieces.push_back(wire::sse_done());
  server->enqueue(wire::openai_stream_reply(pieces));

  ChatStream stream = provider(ProviderId::OpenAI)->stream_chat(hello_request(), {});
  Watchdog watchdog;
  auto first = stream.next(watchdog.token());
  ASSERT_TRUE(first.has_value());
  // After one item the test stops reading. A blocked write on the server shows that the client is
  // not collecting the rest in memory.
  ASSERT_TRUE(server->wait_for_blocked_write(kPrompt));
  auto items = drain(stream);
  // Puts the item read earlier back in front, so that index i is again the number of the piece.
  items.insert(items.begin(), std::move(*first));
  // All the pieces and the final Done.
  ASSERT_EQ(items.size(), kEvents + 1);
  for (std::size_t i = 0; i < kEvents; ++i) {
    const auto* text = event_of<event::TextDelta>(items[i]);
    const auto* reasoning = event_of<event::ReasoningDelta>(items[i]);
    // The two pointer types have no common type, so the cast makes both branches const void*. The
    // kind is checked by position: text at even i, reasoning at odd i.
    ASSERT_NE(i % 2 == 0 ? static_cast<const void*>(text) : reasoning, nullptr) << i;
    // One of the two pointers is known to be set here, because the assertion above ends the test
    // otherwise.
    ASSERT_EQ((text ? text->text : reasoning->text).substr(0, 5), fmt::format("{:05}", i));
  }
  EXPECT_NE(event_of<event::Done>(items.back()), nullptr);
}

TEST_F(OpenAICompatProviderTest, DroppedWhileTheServerIsBlockedClosesTheConnection) {
  const std::string content(16 * 1024, 'y');
  std::vector<std::string> pieces;
  // The pieces need no numbers and no finish chunk, since the stream is dropped after its first
  // item; they only have to be more than the buffers hold.
  for (std::size_t i = 0; i < 2048; ++i)
    pieces.push_back(wire::sse_data(wire::text_chunk(content)));
  server->enqueue(wire::openai_stream_reply(pieces));
  {
    ChatStream stream = provider(ProviderId::OpenAI)->stream_chat(hello_request(), {});
    Watchdog watchdog;
    ASSERT_TRUE(stream.next(watchdog.token()).has_value());
    // Waits until the server is stuck in a write, so the drop happens while reading is held back,
    // a state in which the stream's task must still notice it.
    ASSERT_TRUE(server->wait_for_blocked_write(kPrompt));
  }
  EXPECT_TRUE(server->wait_for_peer_closes(1, kPrompt));
}

// --- model lists and generation costs ---------------------------------------------------------------

TEST_F(OpenAICompatProviderTest, FetchModels) {
  using tolvar::records::ModelInfo;
  // The middle entry has a number as its id and is skipped: three entries give two models, with
  // "a/b" and "c/d" keeping their order.
  server->enqueue(
      wire::models_reply({R"({"id":"a/b","context_length":8192,"supported_parameters":["tools"]})",
                          R"({"id":42})", R"({"id":"c/d"})"}));
  auto models = provider(ProviderId::OpenRouter)->fetch_models({});
  ASSERT_THAT(models, IsOk());
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].id, "a/b");
  EXPECT_EQ((*models)[0].context_length, 8192u);
  EXPECT_EQ((*models)[0].tools, true);
  EXPECT_EQ((*models)[1].id, "c/d");

  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> kind;  // nullopt: an empty list
  };
  // Valid JSON of an unexpected shape counts as an empty list, while a body that cannot be parsed
  // is a Decode error. The 401 carries a retry-after of 9 that must not appear in the result.
  Case cases[] = {
      {"an object without data", wire::json_reply(200, R"({"object":"list"})"), std::nullopt},
      {"data that is no array", wire::json_reply(200, R"({"data":{}})"), std::nullopt},
      {"a body that is no object", wire::json_reply(200, "[]"), std::nullopt},
      {"a body that is no JSON", wire::json_reply(200, "<html>"), ProviderErrorKind::Decode},
      {"401", wire::openai_error_reply(401, "Invalid API key", "9"), ProviderErrorKind::Auth},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    auto result = provider(ProviderId::Ollama)->fetch_models({});
    if (!c.kind) {
      EXPECT_THAT(result, IsOkAndHolds(IsEmpty()));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind);
    // The model list takes no retry-after.
    EXPECT_EQ(result.error().retry_after_ms, std::nullopt);
  }
}

TEST_F(OpenAICompatProviderTest, GenerationCost) {
  // The prompt count comes under its native name and the completion count under the plain one, so
  // both spellings are read: 40 tokens in, 3 out.
  server->enqueue(
      wire::generation_reply(R"({"total_cost":0.25,"native_tokens_prompt":40,"tokens_completion":3})"));
  auto client = provider(ProviderId::OpenRouter);
  auto cost = client->generation_cost("gen 1/x", {});
  ASSERT_THAT(cost, IsOk());
  ASSERT_TRUE(cost->has_value());
  EXPECT_EQ((*cost)->input_tokens, 40u);
  EXPECT_EQ((*cost)->output_tokens, 3u);
  EXPECT_EQ((*cost)->cost_usd, 0.25);
  ASSERT_EQ(server->requests().size(), 1u);
  // The space becomes "+" and the slash "%2F". Unencoded, a space would break the request line.
  EXPECT_EQ(server->requests()[0].target, "/v1/generation?id=gen+1%2Fx");

  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> kind;  // nullopt: no figures
  };
  // Two cases give a success without figures: a 404, and a reply with token counts but no total
  // cost. The other statuses stay errors, so only "not found" is excused.
  Case cases[] = {
      {"not found yet", wire::openai_error_reply(404, "Generation not found"), std::nullopt},
      {"no total cost", wire::generation_reply(R"({"native_tokens_prompt":40})"), std::nullopt},
      {"an overloaded server", wire::openai_error_reply(503, "Model is overloaded", "3"),
       ProviderErrorKind::Overloaded},
      {"a body that is no JSON", wire::json_reply(200, "{"), ProviderErrorKind::Decode},
      // Classified by its status however long the page, not refused for its size.
      {"a rate limit with a huge page", Reply(429).fill(std::uint64_t{2} << 20),
       ProviderErrorKind::RateLimited},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    // The same client serves all the cases, so a failed lookup must leave it usable for the next
    // one.
    auto result = client->generation_cost("gen-2", {});
    if (!c.kind) {
      // The result is a success that holds an empty optional, which differs from an error.
      EXPECT_THAT(result, IsOkAndHolds(std::nullopt));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind);
  }
}

TEST_F(OpenAICompatProviderTest, GenerationCostIsOpenRoutersAlone) {
  // No reply is queued, so a request sent by mistake would also show up as a failed lookup.
  for (ProviderId id : {ProviderId::OpenAI, ProviderId::Ollama}) {
    EXPECT_THAT(provider(id)->generation_cost("gen-1", {}), IsOkAndHolds(std::nullopt));
    EXPECT_FALSE(provider(id)->is_openrouter());
    EXPECT_EQ(provider(id)->provider_id(), id);
  }
  EXPECT_TRUE(provider(ProviderId::OpenRouter)->is_openrouter());
  // Counts connections for the whole test: neither the cost lookup of the other services nor the
  // simple accessors may reach the server.
  EXPECT_EQ(server->connections_accepted(), 0u);
}

TEST_F(OpenAICompatProviderTest, LookupsEndWhenTheirTokenStops) {
  server->enqueue(Reply(200).no_answer());
  std::stop_source caller;
  // fetch_models blocks the test's thread until it is done, so the stop has to come from another
  // one.
  std::jthread stopper([&] {
    // Waiting for the request makes the stop hit a call that is already under way. The result is
    // not checked: the stop is requested either way, so the lookup can end even if no request
    // arrived.
    server->wait_for_requests(1, kPrompt);
    caller.request_stop();
  });
  auto models = provider(ProviderId::OpenRouter)->fetch_models(caller.get_token());
  ASSERT_FALSE(models.has_value());
  // A stopped token gives its own error kind, not Network, so the caller can tell its own stop
  // from a failed connection.
  EXPECT_EQ(models.error().kind, ProviderErrorKind::Cancelled);
}

}  // namespace
