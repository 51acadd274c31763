#include "app/host/bridge_server.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/host/streams/event_streams.h"
#include "base/log.h"
#include "testing/bridge_test_support.h"
#include "testing/brotli_test_support.h"

namespace {

namespace host = tolvar::app::host;
namespace http = tolvar::base::http;
using host::WindowLabel;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tolvar::testing::brotli_compress;
using tolvar::testing::EventStreamReader;
using tolvar::testing::FakeHandler;
using tolvar::testing::Frame;
using tolvar::testing::LoopThread;
using tolvar::testing::RawConnection;

constexpr std::string_view kPage = "<!doctype html><title>Tolvar Agent</title><div id=\"root\"></div>\n";
constexpr std::string_view kBundle = "console.log('the bundle');\n";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'";

host::StaticFiles test_files() {
  std::string damaged = brotli_compress(kBundle);
  damaged.resize(damaged.size() / 2);
  return host::StaticFiles{.files = {{.path = "/index.html",
                                      .bytes = std::string(kPage),
                                      .media_type = "text/html; charset=utf-8"},
                                     {.path = "/assets/index.js",
                                      .bytes = brotli_compress(kBundle),
                                      .media_type = "text/javascript; charset=utf-8",
                                      .stored_as = host::StoredAs::Brotli},
                                     {.path = "/assets/damaged.js",
                                      .bytes = damaged,
                                      .media_type = "text/javascript; charset=utf-8",
                                      .stored_as = host::StoredAs::Brotli}},
                           .script_sources = {"'sha256-abc='"}};
}

void set_header(std::vector<http::Header>& headers, std::string_view name, std::optional<std::string> value) {
  std::erase_if(headers, [&](const http::Header& h) { return h.name == name; });
  if (value) headers.push_back({std::string(name), *value});
}

class BridgeTest : public ::testing::Test {
 protected:
  void start(host::BridgeOptions options = {.body_limit = 1024, .send_message_body_limit = 8192}) {
    loop.run([&] {
      auto started = host::BridgeServer::start(test_files(), handler, options);
      ASSERT_TRUE(started.has_value()) << started.error();
      server = std::move(*started);
    });
    ASSERT_TRUE(server);
    origin = server->origin();
  }

  void TearDown() override {
    loop.run([&] { server.reset(); });
  }

  std::string token(WindowLabel window) const { return std::string(server->tokens().token(window)); }

  std::vector<http::Header> ipc_headers(WindowLabel window) const {
    return {{"Origin", origin},
            {"Authorization", "Bearer " + token(window)},
            {"Content-Type", "application/json"}};
  }

  http::Response post(std::string_view path, std::vector<http::Header> headers, std::string body) const {
    auto response = client.fetch(http::Request{.method = http::Method::Post,
                                               .url = origin + std::string(path),
                                               .headers = headers,
                                               .body = body},
                                 std::stop_token(), 1 << 20);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response ? std::move(*response) : http::Response{};
  }

  http::Response call(WindowLabel window, std::string_view command, std::string body = "{}") const {
    return post(fmt::format("/ipc/{}", command), ipc_headers(window), std::move(body));
  }

  /// A page's event stream; `replaces` names the page's earlier stream.
  EventStreamReader open_events(WindowLabel window, std::string_view replaces = {}) const {
    const std::string body =
        replaces.empty() ? "{}" : tolvar::base::json::Value{{"replaces", std::string(replaces)}}.dump();
    auto stream = client.open(http::Request{.method = http::Method::Post,
                                            .url = origin + "/ipc/events",
                                            .headers = ipc_headers(window),
                                            .body = body},
                              std::stop_token());
    EXPECT_TRUE(stream.has_value());
    EventStreamReader reader(std::move(*stream));
    EXPECT_EQ(reader.status(), 200);
    EXPECT_EQ(reader.next(), (Frame{":", "connected"}));
    EXPECT_EQ(reader.name().size(), 32u);
    return reader;
  }

  /// The headers of a command of the page whose stream is `events`.
  std::vector<http::Header> page_headers(WindowLabel window, const EventStreamReader& events) const {
    std::vector<http::Header> headers = ipc_headers(window);
    headers.push_back({"X-Event-Stream", events.name()});
    return headers;
  }

  /// How many pages' streams the server holds open.
  std::size_t streams_open() {
    std::size_t open = 0;
    loop.run([&] { open = server->open_streams(); });
    return open;
  }

  /// The hub's number of the page's stream, as a command of the page carries it to the handler.
  host::StreamId stream_of(WindowLabel window, const EventStreamReader& events) const {
    EXPECT_EQ(post("/ipc/app_info", page_headers(window, events), "{}").head.status, 200);
    return handler.seen().back().stream;
  }

  /// Reads the check `page` was sent and answers it as the page does; the answer's status.
  int answer_check(WindowLabel window, EventStreamReader& page) const {
    std::optional<Frame> check = page.next_event();
    EXPECT_TRUE(check && check->event == "check") << (check ? check->data : "the stream ended");
    if (!check) return 0;
    return post("/ipc/alive", page_headers(window, page), check->data).head.status;
  }

  /// A request for a stream, made on a thread of its own, since the bridge may hold it: the response's
  /// status, and its body when it is a refusal.
  std::future<http::Response> open_events_later(WindowLabel window) const {
    return std::async(std::launch::async, [this, window] {
      auto stream = client.open(http::Request{.method = http::Method::Post,
                                              .url = origin + "/ipc/events",
                                              .headers = ipc_headers(window),
                                              .body = "{}"},
                                std::stop_token());
      if (!stream) return http::Response{};
      http::Response response{.head = stream->head(), .body = {}};
      if (response.head.status != 200) response.body = stream->read_to_end(1 << 20).value_or("");
      return response;
    });
  }

  LoopThread loop;
  FakeHandler handler;
  std::unique_ptr<host::BridgeServer> server;
  std::string origin;
  http::Client client;
};

std::string json_string(std::string_view text) {
  return tolvar::base::json::Value(std::string(text)).dump();
}

TEST_F(BridgeTest, ServesTheFrontEndFilesWithThePagePolicy) {
  start();
  struct Case {
    std::string_view name;
    std::string path;
    std::vector<http::Header> headers;
    int status;
    std::string body;
    std::optional<std::string> content_encoding{};
  };
  const Case cases[] = {
      {"the entry page at /", "/", {}, 200, std::string(kPage)},
      {"the entry page by name, query ignored", "/index.html?hud=1", {}, 200, std::string(kPage)},
      {"a Brotli file decoded for a reader without br", "/assets/index.js", {}, 200, std::string(kBundle)},
      {"a Brotli file sent as it is to a reader with br",
       "/assets/index.js",
       {{"Accept-Encoding", "gzip, br"}},
       200,
       brotli_compress(kBundle),
       "br"},
      {"a damaged Brotli file is missing, not partial", "/assets/damaged.js", {}, 404, "not found"},
      {"an unknown path", "/assets/other.js", {}, 404, "not found"},
      {"a path not in its table form", "/INDEX.html", {}, 404, "not found"},
      {"another host name",
       "/",
       {{"Host", "localhost"}},
       403,
       json_string("request refused: unexpected Host")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response =
        client.fetch(http::Request{.url = origin + c.path, .headers = c.headers}, std::stop_token(), 1 << 20);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->head.status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->head.header("Content-Encoding"),
              c.content_encoding ? std::optional<std::string_view>(*c.content_encoding) : std::nullopt);
    if (c.status == 200) {
      EXPECT_EQ(response->head.header("Content-Security-Policy"), kPolicy);
    }
    EXPECT_EQ(response->head.header("X-Content-Type-Options"), "nosniff");
    // The entry page's address is what a disk cache would file it under.
    EXPECT_EQ(response->head.header("Cache-Control"), "no-store");
    EXPECT_EQ(response->head.header("Connection"), "close");
  }

  auto page = client.fetch(http::Request{.url = origin + "/"}, std::stop_token(), 1 << 20);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->head.header("Content-Type"), "text/html; charset=utf-8");
  auto posted = post("/", {}, "");
  EXPECT_EQ(posted.head.status, 405);
}

TEST_F(BridgeTest, RefusesEveryCallThatIsNotAWindowsOwn) {
  start();
  const std::string host_value = origin.substr(std::string_view("http://").size());
  std::string other_token = token(WindowLabel::Main);
  other_token[10] = other_token[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string_view name;
    std::string command;
    std::function<void(std::vector<http::Header>&)> edit;
    std::string body;
    int status;
    std::string text;
    WindowLabel window = WindowLabel::Main;
  };
  auto no_edit = [](std::vector<http::Header>&) {};
  const Case cases[] = {
      {"no token", "app_info", [](auto& h) { set_header(h, "Authorization", std::nullopt); }, "{}", 401,
       "request refused: missing or unknown token"},
      {"a token one character off", "app_info",
       [&](auto& h) { set_header(h, "Authorization", "Bearer " + other_token); }, "{}", 401,
       "request refused: missing or unknown token"},
      {"the token without its scheme", "app_info",
       [&](auto& h) { set_header(h, "Authorization", token(WindowLabel::Main)); }, "{}", 401,
       "request refused: missing or unknown token"},
      {"half a token", "app_info",
       [&](auto& h) { set_header(h, "Authorization", "Bearer " + token(WindowLabel::Main).substr(0, 32)); },
       "{}", 401, "request refused: missing or unknown token"},
      {"another host name", "app_info", [](auto& h) { set_header(h, "Host", "localhost"); }, "{}", 403,
       "request refused: unexpected Host"},
      {"the right address under another name", "app_info",
       [&](auto& h) { set_header(h, "Host", "localhost:" + std::to_string(server->port())); }, "{}", 403,
       "request refused: unexpected Host"},
      {"no origin", "app_info", [](auto& h) { set_header(h, "Origin", std::nullopt); }, "{}", 403,
       "request refused: unexpected Origin"},
      {"another origin", "app_info", [](auto& h) { set_header(h, "Origin", "http://evil.example"); }, "{}",
       403, "request refused: unexpected Origin"},
      {"the null origin", "app_info", [](auto& h) { set_header(h, "Origin", "null"); }, "{}", 403,
       "request refused: unexpected Origin"},
      {"the origin with a path", "app_info", [&](auto& h) { set_header(h, "Origin", origin + "/"); }, "{}",
       403, "request refused: unexpected Origin"},
      {"a form body", "app_info",
       [](auto& h) { set_header(h, "Content-Type", "application/x-www-form-urlencoded"); }, "{}", 415,
       "request refused: Content-Type must be application/json"},
      {"plain text", "app_info", [](auto& h) { set_header(h, "Content-Type", "text/plain"); }, "{}", 415,
       "request refused: Content-Type must be application/json"},
      {"no content type", "app_info", [](auto& h) { set_header(h, "Content-Type", std::nullopt); }, "{}", 415,
       "request refused: Content-Type must be application/json"},
      {"a body over the limit", "app_info", no_edit, fmt::format(R"({{"pad":"{}"}})", std::string(1024, 'x')),
       413, "request refused: the body exceeds 1024 bytes"},
      {"a send_message body over its own limit", "send_message", no_edit,
       fmt::format(R"({{"pad":"{}"}})", std::string(8192, 'x')), 413,
       "request refused: the body exceeds 8192 bytes"},
      {"a body that is not JSON", "app_info", no_edit, "{", 400,
       "request refused: the body is not JSON: EOF while parsing an object at line 1 column 1"},
      {"arguments that are not an object", "app_info", no_edit, "[]", 400,
       "request refused: the arguments must be a JSON object"},
      {"the HUD saving settings", "save_settings", no_edit, "{}", 403,
       "Command save_settings not allowed by ACL", WindowLabel::Hud},
      {"the HUD starting a run", "send_message", no_edit, "{}", 403,
       "Command send_message not allowed by ACL", WindowLabel::Hud},
      {"a name that is no command", "shutdown", no_edit, "{}", 403, "Command shutdown not allowed by ACL"},
      {"a name in another case", "App_Info", no_edit, "{}", 403, "Command App_Info not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Header> headers = ipc_headers(c.window);
    c.edit(headers);
    http::Response response = post("/ipc/" + c.command, headers, c.body);
    EXPECT_EQ(response.head.status, c.status);
    EXPECT_EQ(response.body, json_string(c.text));
    EXPECT_EQ(response.head.header("Content-Type"), "application/json");
    for (const http::Header& header : response.head.headers)
      EXPECT_THAT(header.name, Not(HasSubstr("Access-Control"))) << "no CORS header";
  }
  auto get =
      client.fetch(http::Request{.url = origin + "/ipc/app_info", .headers = ipc_headers(WindowLabel::Main)},
                   std::stop_token(), 1 << 20);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->head.status, 405);
  EXPECT_THAT(handler.seen(), IsEmpty()) << "no refused call reached the handler";
}

TEST_F(BridgeTest, ARefusedRequestIsAnsweredAtOnceAndNoneOfItsBodyIsRead) {
  start();
  const std::string host_line = "Host: " + origin.substr(std::string_view("http://").size()) + "\r\n";
  const std::string json_call = host_line + "Origin: " + origin + "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string_view name;
    std::string head;
    int status;
    std::string text;
  };
  // Each declares a body of 2 GiB and sends none of it: the answer comes all the same, and the
  // connection is closed after it.
  const Case cases[] = {
      {"no token", "POST /ipc/app_info HTTP/1.1\r\n" + json_call, 401,
       "request refused: missing or unknown token"},
      {"a no-cors fetch of a page on another port",
       "POST /ipc/app_info HTTP/1.1\r\n" + host_line +
           "Origin: http://127.0.0.1:1\r\nContent-Type: text/plain\r\n",
       403, "request refused: unexpected Origin"},
      {"another host name", "POST /ipc/app_info HTTP/1.1\r\nHost: localhost\r\n", 403,
       "request refused: unexpected Host"},
      {"a file asked for with a body", "GET / HTTP/1.1\r\n" + host_line, 413,
       "request refused: the body exceeds 0 bytes"},
      {"a path libsoup refuses itself", "GET /assets/..%2fx HTTP/1.1\r\n" + host_line, 400,
       "request refused: Bad Request"},
      {"a window's own call over its limit",
       "POST /ipc/app_info HTTP/1.1\r\n" + json_call + "Authorization: Bearer " + token(WindowLabel::Main) +
           "\r\n",
       413, "request refused: the body exceeds 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.head + "Content-Length: 2147483648\r\n\r\n"));
    const std::optional<std::string> answer = connection.read_to_end();
    ASSERT_TRUE(answer.has_value()) << "no answer before the body";
    EXPECT_TRUE(answer->starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << *answer;
    EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(*answer, HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + json_string(c.text))) << *answer;
  }

  // A client that sends its body without waiting is cut off instead of read to the end.
  RawConnection blind(server->port());
  ASSERT_TRUE(
      blind.send("POST /ipc/app_info HTTP/1.1\r\n" + json_call + "Content-Length: 268435456\r\n\r\n"));
  const std::string chunk(1 << 20, 'x');
  int sent = 0;
  while (sent < 256 && blind.send(chunk))
    ++sent;
  EXPECT_LT(sent, 256) << "the whole body was taken in";
  EXPECT_THAT(handler.seen(), IsEmpty());
}

TEST_F(BridgeTest, HandsAdmittedCallsToTheHandlerWithTheirWindow) {
  start();
  struct Case {
    WindowLabel window;
    std::string command;
    std::string body;
  };
  const Case cases[] = {
      {WindowLabel::Main, "app_info", "{}"},
      {WindowLabel::Main, "save_settings", R"({"settings":{"max_steps":3}})"},
      {WindowLabel::Main, "send_message", fmt::format(R"({{"text":"{}"}})", std::string(4000, 'x'))},
      {WindowLabel::Hud, "app_info", "{}"},
      {WindowLabel::Hud, "emergency_stop", "{}"},
      {WindowLabel::Hud, "pause_run", R"({"runId":"r1"})"},
      {WindowLabel::Hud, "resume_run", R"({"runId":"r1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    http::Response response = call(c.window, c.command, c.body);
    EXPECT_EQ(response.head.status, 200);
    EXPECT_EQ(response.head.header("Content-Type"), "application/json");
    auto args = tolvar::base::json::Value::parse(c.body);
    EXPECT_EQ(response.body,
              (tolvar::base::json::Value{{"command", c.command},
                                         {"window", std::string(host::window_label_text(c.window))},
                                         {"args", args}})
                  .dump());
  }
  // A content type with parameters is still JSON.
  std::vector<http::Header> headers = ipc_headers(WindowLabel::Main);
  set_header(headers, "Content-Type", "application/json; charset=utf-8");
  EXPECT_EQ(post("/ipc/app_info", headers, "{}").head.status, 200);
}

TEST_F(BridgeTest, EveryAnswerOfTheHandlerReachesThePage) {
  handler.on_call = [this](host::CommandCall call, host::Reply reply) {
    std::string mode = call.args.value("mode", "");
    if (mode == "fail") return reply.fail("sqlite: disk I/O error");
    if (mode == "not found") return reply.not_found();
    if (mode == "drop") return;
    if (mode == "twice") {
      reply.succeed("1");
      return reply.succeed("2");
    }
    if (mode == "task") {
      // Answered later, from another thread, while the loop goes on.
      return handler.spawn([reply] { reply.succeed(R"({"done":true})"); });
    }
    reply.succeed(R"("inline")");
  };
  start();
  struct Case {
    std::string mode;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"inline", 200, R"("inline")"},
      {"task", 200, R"({"done":true})"},
      {"fail", 400, json_string("sqlite: disk I/O error")},
      {"not found", 404, json_string("Command stop_run not found")},
      {"drop", 500, json_string("command stop_run ended without a reply")},
      {"twice", 200, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    http::Response response = call(WindowLabel::Main, "stop_run", fmt::format(R"({{"mode":"{}"}})", c.mode));
    EXPECT_EQ(response.head.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

// A window may show several pages; application events reach every page of the windows they are for,
// and the messages of a call's channel the page that made the call, in order.
TEST_F(BridgeTest, EventsAndChannelsReachTheRightPagesInOrder) {
  constexpr int kMessages = 300;
  handler.on_call = [this](host::CommandCall call, host::Reply reply) {
    if (call.command != "send_message") return reply.succeed("null");
    host::ChannelSender channel = call.open_channel(7);
    auto events = call.events;
    // A run: its events from a thread of its own, then an application event to every window.
    handler.spawn([channel, events, reply] {
      for (int i = 0; i < kMessages; ++i)
        channel.send(fmt::format(R"({{"seq":{}}})", i));
      events->emit("estop", R"({"latched":true,"source":"button"})");
      reply.succeed(R"("run-1")");
    });
  };
  start();
  EventStreamReader main_events = open_events(WindowLabel::Main);
  EventStreamReader other_tab = open_events(WindowLabel::Main);
  EventStreamReader hud_events = open_events(WindowLabel::Hud);
  EXPECT_NE(main_events.name(), other_tab.name());
  server->events()->emit_to(WindowLabel::Hud, "run-status", R"({"running":true})");

  // The other tab's channel 7 is another channel: nothing of the first tab's reaches it.
  http::Response response = post("/ipc/send_message", page_headers(WindowLabel::Main, main_events),
                                 R"({"onEvent":"__CHANNEL__:7"})");
  EXPECT_EQ(response.body, R"("run-1")");

  for (int i = 0; i < kMessages; ++i) {
    auto frame = main_events.next_event();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(*frame, (Frame{"channel", fmt::format(R"({{"channel":7,"message":{{"seq":{}}}}})", i)}));
  }
  EXPECT_EQ(main_events.next_event(),
            (Frame{"app", R"({"event":"estop","payload":{"latched":true,"source":"button"}})"}));
  EXPECT_EQ(other_tab.next_event(),
            (Frame{"app", R"({"event":"estop","payload":{"latched":true,"source":"button"}})"}));

  // The HUD sees its own event and the one for every window, and none of the main window's channel.
  EXPECT_EQ(hud_events.next_event(), (Frame{"app", R"({"event":"run-status","payload":{"running":true}})"}));
  EXPECT_EQ(hud_events.next_event(),
            (Frame{"app", R"({"event":"estop","payload":{"latched":true,"source":"button"}})"}));

  // Everything read has left the backlog (the loop has handled its writes once it runs an empty job).
  loop.run([] {});
  EXPECT_EQ(server->events()->backlog(handler.seen().front().stream), 0u);
}

// A browser holds six connections per site: a command waiting on a provider must not hold one, or a
// few of them would keep the emergency stop from going out.
TEST_F(BridgeTest, ALongCommandLetsGoOfItsRequestAndAnswersOnTheReplyChannel) {
  std::promise<host::Reply> waiting;
  handler.long_commands = {"test_connection"};
  handler.on_call = [&](host::CommandCall call, host::Reply reply) {
    const std::string mode = call.args.value("mode", "");
    if (mode == "hold") return waiting.set_value(std::move(reply));
    if (mode == "fail") return reply.fail("Network: connection refused");
    if (mode == "drop") return;
    reply.succeed(R"({"models":12})");
  };
  start();
  EventStreamReader events = open_events(WindowLabel::Main);
  EventStreamReader other_tab = open_events(WindowLabel::Main);
  std::vector<http::Header> headers = page_headers(WindowLabel::Main, events);
  set_header(headers, "X-Reply-Channel", "7");

  // Answered at once, while the command has not answered yet.
  http::Response taken = post("/ipc/test_connection", headers, R"({"mode":"hold"})");
  EXPECT_EQ(taken.head.status, 202);
  EXPECT_EQ(taken.body, "null");
  host::Reply reply = waiting.get_future().get();
  // The connection is not held meanwhile: its table entry is idle like any answered one.
  EXPECT_EQ(call(WindowLabel::Main, "app_info").head.status, 200);
  reply.succeed(R"({"models":3})");
  EXPECT_EQ(events.next_event(),
            (Frame{"channel", R"({"channel":7,"message":{"ok":true,"value":{"models":3}}})"}));

  struct Case {
    std::string mode;
    std::string message;
  };
  const Case cases[] = {
      {"fail", R"({"ok":false,"error":"Network: connection refused"})"},
      {"drop", R"({"ok":false,"error":"command test_connection ended without a reply"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(post("/ipc/test_connection", headers, fmt::format(R"({{"mode":"{}"}})", c.mode)).head.status,
              202);
    EXPECT_EQ(events.next_event(),
              (Frame{"channel", fmt::format(R"({{"channel":7,"message":{}}})", c.message)}));
  }

  // A command that answers at once answers in its response, with or without a channel; and a long one
  // without a channel keeps its request as before.
  EXPECT_EQ(post("/ipc/app_info", headers, "{}").head.status, 200);
  EXPECT_EQ(call(WindowLabel::Main, "test_connection").body, R"({"models":12})");

  // The answers went to the page that asked, and to no other page of the window.
  server->events()->emit("estop", R"({"latched":false})");
  EXPECT_EQ(other_tab.next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":false}})"}));
}

// A long result goes out in pieces as it is made (chunked), each let go of once written, and reads
// whole at the page. One whose making fails before anything went out fails as any answer does; one that
// fails midway is cut off before its last chunk, so the page sees a failed request and never a short
// result that reads as whole; a page that goes away stops the making.
TEST_F(BridgeTest, ALongResultGoesOutInPiecesAndOneThatFailsMidwayIsCutOff) {
  std::promise<void> head_read;
  std::shared_future<void> head_read_now = head_read.get_future().share();
  std::promise<std::size_t> pieces_taken;
  handler.long_commands = {"test_connection"};
  handler.on_call = [&](host::CommandCall call, host::Reply reply) {
    const std::string mode = call.args.value("mode", "");
    handler.spawn([&, mode, reply] {
      host::ReplyInPieces pieces = reply.in_pieces();
      if (mode == "fail early") return pieces.fail("sqlite: disk I/O error");
      if (mode == "drop") return;
      if (mode == "page gone") {
        std::size_t taken = 0;
        while (pieces.write(std::string(4096, 'x')) && taken < 100000) {
          ++taken;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pieces_taken.set_value(taken);
      }
      pieces.write("[");
      for (int k = 0; k < 200; ++k)
        pieces.write(fmt::format("{}{}", k == 0 ? "" : ",", json_string(std::string(1000, 'a' + k % 26))));
      if (mode == "fail midway") {
        head_read_now.wait();
        return pieces.fail("json: invalid type at line 1 column 2");
      }
      pieces.write("]");
      pieces.finish();
    });
  };
  start();

  std::string whole = "[";
  for (int k = 0; k < 200; ++k)
    whole += fmt::format("{}{}", k == 0 ? "" : ",", json_string(std::string(1000, 'a' + k % 26)));
  whole += "]";
  http::Response response = call(WindowLabel::Main, "stop_run", R"({"mode":"whole"})");
  EXPECT_EQ(response.head.status, 200);
  EXPECT_EQ(response.head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(response.head.header("cache-control"), "no-store");
  EXPECT_EQ(response.body, whole);

  response = call(WindowLabel::Main, "stop_run", R"({"mode":"fail early"})");
  EXPECT_EQ(response.head.status, 400);
  EXPECT_EQ(response.body, json_string("sqlite: disk I/O error"));
  response = call(WindowLabel::Main, "stop_run", R"({"mode":"drop"})");
  EXPECT_EQ(response.head.status, 400);
  EXPECT_EQ(response.body, json_string("command stop_run ended without a reply"));

  auto midway = client.open(http::Request{.method = http::Method::Post,
                                          .url = origin + "/ipc/stop_run",
                                          .headers = ipc_headers(WindowLabel::Main),
                                          .body = R"({"mode":"fail midway"})"},
                            std::stop_token());
  ASSERT_TRUE(midway.has_value());
  EXPECT_EQ(midway->head().status, 200);
  head_read.set_value();
  auto rest = midway->read_to_end(1 << 20);
  ASSERT_FALSE(rest.has_value()) << "a reply cut off read as whole: " << rest->size() << " bytes";
  EXPECT_EQ(rest.error().kind, http::HttpError::Kind::Transfer);

  {
    auto gone = client.open(http::Request{.method = http::Method::Post,
                                          .url = origin + "/ipc/stop_run",
                                          .headers = ipc_headers(WindowLabel::Main),
                                          .body = R"({"mode":"page gone"})"},
                            std::stop_token());
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->head().status, 200);
    ASSERT_TRUE(gone->next_chunk().has_value());
  }
  std::future<std::size_t> taken = pieces_taken.get_future();
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_LT(taken.get(), 100000u);

  // On a reply channel the pieces are joined into one answer.
  EventStreamReader events = open_events(WindowLabel::Main);
  std::vector<http::Header> headers = page_headers(WindowLabel::Main, events);
  set_header(headers, "X-Reply-Channel", "9");
  EXPECT_EQ(post("/ipc/test_connection", headers, R"({"mode":"whole"})").head.status, 202);
  EXPECT_EQ(events.next_event(),
            (Frame{"channel", fmt::format(R"({{"channel":9,"message":{{"ok":true,"value":{}}}}})", whole)}));
  EXPECT_EQ(post("/ipc/test_connection", headers, R"({"mode":"fail early"})").head.status, 202);
  EXPECT_EQ(events.next_event(),
            (Frame{"channel", R"({"channel":9,"message":{"ok":false,"error":"sqlite: disk I/O error"}})"}));
}

// A reply channel is a number the page's script can write, of the page's own open stream; anything
// else is refused before the call runs.
TEST_F(BridgeTest, AReplyChannelMustBeANumberOfThePagesOwnStream) {
  handler.long_commands = {"test_connection"};
  start();
  EventStreamReader events = open_events(WindowLabel::Main);
  EventStreamReader hud = open_events(WindowLabel::Hud);
  for (const char* value : {"", "0", "-1", "7x", "1e3", "9007199254740992", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    std::vector<http::Header> headers = page_headers(WindowLabel::Main, events);
    set_header(headers, "X-Reply-Channel", value);
    http::Response response = post("/ipc/test_connection", headers, "{}");
    EXPECT_EQ(response.head.status, 400);
    EXPECT_EQ(response.body, json_string("request refused: X-Reply-Channel must be a channel number"));
  }

  struct Case {
    std::string name;
    std::optional<std::string> stream;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no stream named", std::nullopt, 400,
       "request refused: X-Reply-Channel needs the page's X-Event-Stream"},
      {"a stream that never was", std::string(32, 'a'), 409,
       "request refused: the event stream that X-Event-Stream names has ended"},
      {"another window's stream", hud.name(), 409,
       "request refused: the event stream that X-Event-Stream names has ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Header> headers = ipc_headers(WindowLabel::Main);
    set_header(headers, "X-Reply-Channel", "5");
    set_header(headers, "X-Event-Stream", c.stream);
    http::Response response = post("/ipc/test_connection", headers, "{}");
    EXPECT_EQ(response.head.status, c.status);
    EXPECT_EQ(response.body, json_string(c.body));
  }
  EXPECT_THAT(handler.seen(), IsEmpty());
  std::vector<http::Header> headers = page_headers(WindowLabel::Main, events);
  set_header(headers, "X-Reply-Channel", "9007199254740991");
  EXPECT_EQ(post("/ipc/test_connection", headers, "{}").head.status, 202);
}

/// Waits (on the test's thread) until `done` holds; false after a minute, which only a broken bridge takes.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// The raw request of a command of the main window, for a page that reads its answer as slowly as it
/// likes.
std::string raw_command(const std::string& origin, std::string_view token, std::string_view command) {
  return fmt::format(
      "POST /ipc/{} HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      command, origin.substr(std::string_view("http://").size()), origin, token);
}

/// A command that answers `pieces` pieces of `size` bytes, counting those the bridge took; `done` says
/// whether it could write them all.
struct PiecesMaker {
  static constexpr std::size_t kPiece = std::size_t{64} << 10;
  static constexpr std::size_t kPieces = 1024;
  std::atomic<std::size_t> taken{0};
  std::promise<bool> done;

  void answer(FakeHandler& handler) {
    handler.on_call = [this, &handler](host::CommandCall, host::Reply reply) {
      handler.spawn([this, reply] {
        host::ReplyInPieces pieces = reply.in_pieces();
        for (std::size_t k = 0; k < kPieces; ++k) {
          if (!pieces.write(std::string(kPiece, static_cast<char>('a' + k % 26))))
            return done.set_value(false);
          ++taken;
        }
        pieces.finish();
        done.set_value(true);
      });
    };
  }
};

// A long result is made as fast as the page reads it: while the page holds the bound of it unread, the
// command waits (the program holds that much of a 64 MiB reply, not the whole), and goes on as the page
// reads, to the whole reply.
TEST_F(BridgeTest, ALongResultIsMadeAsFastAsThePageReadsIt) {
  PiecesMaker maker;
  maker.answer(handler);
  start({.body_limit = 1024, .send_message_body_limit = 8192, .unread_reply_limit = std::size_t{1} << 20});
  RawConnection page(server->port());
  ASSERT_TRUE(page.send(raw_command(origin, token(WindowLabel::Main), "stop_run")));
  ASSERT_TRUE(eventually([&] { return server->replies_waiting_on_pages() == 1; }));
  // What the bridge took: the bound, a piece, and what the connection's buffers hold.
  EXPECT_LT(maker.taken.load(), PiecesMaker::kPieces / 2);

  std::optional<std::string> received = page.read_to_end();
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(received->starts_with("HTTP/1.1 200 OK\r\n")) << received->substr(0, 100);
  EXPECT_TRUE(received->ends_with("\r\n0\r\n\r\n"));
  EXPECT_GT(received->size(), PiecesMaker::kPiece * PiecesMaker::kPieces);
  auto done = maker.done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(server->replies_waiting_on_pages(), 0u);
}

// A page that takes nothing of a long result for the connections' idle limit is cut, and the command
// making it stops.
TEST_F(BridgeTest, APageThatTakesNothingOfALongResultIsCut) {
  PiecesMaker maker;
  maker.answer(handler);
  start({.body_limit = 1024,
         .send_message_body_limit = 8192,
         .connections = {.idle_timeout = std::chrono::milliseconds(300)},
         .unread_reply_limit = std::size_t{1} << 20});
  RawConnection page(server->port());
  ASSERT_TRUE(page.send(raw_command(origin, token(WindowLabel::Main), "stop_run")));
  auto done = maker.done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_LT(maker.taken.load(), PiecesMaker::kPieces);
  EXPECT_EQ(server->replies_waiting_on_pages(), 0u);
}

// When the stream a call names has ended (the page closes as the call goes out, or is about to get a new
// stream), only what needs the stream is refused: a call whose answer or events would come on it. The
// rest, the emergency stop above all, runs and answers in its reply. A call whose arguments name a
// channel without naming a stream at all is refused, as its events would go nowhere.
TEST_F(BridgeTest, OnlyWhatNeedsTheStreamIsRefusedWhenItHasEnded) {
  handler.long_commands = {"test_connection", "send_message"};
  start();
  std::string ended;
  {
    EventStreamReader closed = open_events(WindowLabel::Main);
    ended = closed.name();
  }
  ASSERT_TRUE(eventually([&] { return streams_open() == 0; }));
  constexpr std::string_view kEnded = "request refused: the event stream that X-Event-Stream names has ended";
  constexpr std::string_view kRun = R"({"sessionId":"s","onEvent":"__CHANNEL__:4"})";
  struct Case {
    std::string name;
    std::string command;
    std::string body;
    std::optional<std::string> stream;
    std::optional<std::string> reply_channel;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"the stop, as a page sends it", "emergency_stop", "{}", ended, "7", 200, ""},
      {"the stop without a reply channel", "emergency_stop", "{}", ended, std::nullopt, 200, ""},
      {"an inline command", "app_info", "{}", ended, "8", 200, ""},
      {"a long command on its reply channel", "test_connection", "{}", ended, "9", 409, json_string(kEnded)},
      {"a channel in the arguments", "send_message", std::string(kRun), ended, std::nullopt, 409,
       json_string(kEnded)},
      {"a channel in the arguments, no stream named", "send_message", std::string(kRun), std::nullopt,
       std::nullopt, 400,
       json_string("request refused: `onEvent` names a channel, which needs the page's X-Event-Stream")},
      {"a text that only looks like a channel", "create_session", R"({"title":"__CHANNEL__:"})", std::nullopt,
       std::nullopt, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = handler.seen().size();
    std::vector<http::Header> headers = ipc_headers(WindowLabel::Main);
    set_header(headers, "X-Event-Stream", c.stream);
    set_header(headers, "X-Reply-Channel", c.reply_channel);
    http::Response response = post(fmt::format("/ipc/{}", c.command), headers, c.body);
    EXPECT_EQ(response.head.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(response.body, c.answer);
      EXPECT_EQ(handler.seen().size(), seen) << "nothing of the call ran";
      continue;
    }
    ASSERT_EQ(handler.seen().size(), seen + 1);
    EXPECT_EQ(handler.seen().back().command, c.command);
    EXPECT_EQ(handler.seen().back().stream, 0u);
  }
}

// Every page of a window has a stream of its own, up to a bound: a page beyond it waits while the pages
// are asked whether they still read, and is refused when they all do; a page that comes back names its
// earlier stream, which ends, and a page that goes frees its place.
TEST_F(BridgeTest, PagesOfAWindowHaveStreamsOfTheirOwnUpToABound) {
  // No keep-alive within the test: a closed page is seen by its hang-up alone. The pages answer at
  // once; the check waits for them however long they take.
  start({.keep_alive = std::chrono::hours(1), .alive_within = std::chrono::hours(1)});
  std::vector<EventStreamReader> pages;
  for (std::size_t i = 0; i < host::kPagesPerWindow; ++i)
    pages.push_back(open_events(WindowLabel::Main));
  EventStreamReader hud = open_events(WindowLabel::Hud);

  // A fifth page waits while the four are asked; they all answer, so it is refused.
  std::future<http::Response> refused = open_events_later(WindowLabel::Main);
  for (EventStreamReader& page : pages)
    EXPECT_EQ(answer_check(WindowLabel::Main, page), 200);
  http::Response answer = refused.get();
  EXPECT_EQ(answer.head.status, 503);
  EXPECT_EQ(answer.body, json_string(fmt::format(
                             "request refused: {} pages of the main window are open already, as many as "
                             "Tolvar Agent serves at once; close one of them and reload this page",
                             host::kPagesPerWindow)));

  // A page that comes back replaces its earlier stream, which ends; the others stay.
  EventStreamReader back = open_events(WindowLabel::Main, pages[0].name());
  EXPECT_EQ(pages[0].next(), std::nullopt) << "the earlier stream ends";
  server->events()->emit("estop", R"({"latched":false})");
  EXPECT_EQ(back.next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":false}})"}));
  for (std::size_t i = 1; i < pages.size(); ++i)
    EXPECT_EQ(pages[i].next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":false}})"}));
  EXPECT_EQ(hud.next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":false}})"}));

  // A page asked that closes its stream (a closed tab) lets the waiting page in without waiting for
  // the others' time.
  std::future<http::Response> waiting = open_events_later(WindowLabel::Main);
  for (std::size_t i = 1; i + 1 < pages.size(); ++i)
    EXPECT_EQ(answer_check(WindowLabel::Main, pages[i]), 200);
  EXPECT_EQ(answer_check(WindowLabel::Main, back), 200);
  pages.pop_back();
  EXPECT_EQ(waiting.get().head.status, 200);

  // A page that closes its stream makes room at once, not at the next keep-alive: the two closed ones
  // are gone, and a page gets a place without any page being asked.
  pages.pop_back();
  EXPECT_TRUE(eventually([&] { return streams_open() == 3; })) << streams_open();
  EventStreamReader another = open_events(WindowLabel::Main);
}

// Pages that stop reading (a frozen background tab, a stopped browser) do not answer when a page needs
// a place: their streams end, with a last frame that says why, and the new page gets in.
TEST_F(BridgeTest, PagesThatDoNotAnswerMakeRoomForANewPage) {
  // The silent pages never answer: how long they are given changes nothing but the test's time.
  start({.keep_alive = std::chrono::hours(1), .alive_within = std::chrono::milliseconds(50)});
  std::vector<EventStreamReader> silent;
  for (std::size_t i = 0; i < host::kPagesPerWindow; ++i)
    silent.push_back(open_events(WindowLabel::Main));
  EventStreamReader hud = open_events(WindowLabel::Hud);

  EventStreamReader fresh = open_events(WindowLabel::Main);
  for (EventStreamReader& page : silent) {
    std::optional<Frame> check = page.next_event();
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->event, "check");
    EXPECT_THAT(check->data, ::testing::MatchesRegex(R"(\{"check":"[0-9a-f]{32}"\})"));
    EXPECT_EQ(page.next_event(),
              (Frame{"ended",
                     R"({"reason":"This page did not answer Tolvar Agent in time while another page of )"
                     R"(the main window needed its place, and was disconnected; it connects again now"})"}));
    EXPECT_EQ(page.next(), std::nullopt) << "its stream ends";
  }
  // A late answer is told that the stream has ended; the other window's page was never asked.
  EXPECT_EQ(post("/ipc/alive", page_headers(WindowLabel::Main, silent[0]), R"({"check":"x"})").head.status,
            409);
  server->events()->emit("estop", R"({"latched":true})");
  EXPECT_EQ(hud.next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":true}})"}));
  EXPECT_EQ(fresh.next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":true}})"}));
  EXPECT_EQ(streams_open(), 2u);
}

// An answer proves that the page reads its stream: it must carry the check the stream carried, and
// name the page's stream.
TEST_F(BridgeTest, AnAnswerMustCarryTheCheckItsStreamCarried) {
  start({.keep_alive = std::chrono::hours(1), .alive_within = std::chrono::hours(1)});
  std::vector<EventStreamReader> pages;
  for (std::size_t i = 0; i < host::kPagesPerWindow; ++i)
    pages.push_back(open_events(WindowLabel::Main));
  std::future<http::Response> waiting = open_events_later(WindowLabel::Main);
  std::optional<Frame> check = pages[0].next_event();
  ASSERT_TRUE(check && check->event == "check");
  std::vector<http::Header> no_stream = ipc_headers(WindowLabel::Main);
  EXPECT_EQ(post("/ipc/alive", no_stream, check->data).head.status, 400);
  EXPECT_EQ(post("/ipc/alive", page_headers(WindowLabel::Main, pages[0]), R"({"check":"0123"})").head.status,
            400);
  EXPECT_EQ(post("/ipc/alive", page_headers(WindowLabel::Main, pages[1]), check->data).head.status, 400)
      << "another page's check";
  EXPECT_EQ(post("/ipc/alive", page_headers(WindowLabel::Main, pages[0]), check->data).head.status, 200);
  for (std::size_t i = 1; i < pages.size(); ++i)
    EXPECT_EQ(answer_check(WindowLabel::Main, pages[i]), 200);
  EXPECT_EQ(waiting.get().head.status, 503);
  EXPECT_THAT(handler.seen(), IsEmpty()) << "an answer is the bridge's, not a command";
}

// The program's own window is never refused a stream, however many pages of browsers there are; it
// shows one page at a time, so its own oldest stream makes room.
TEST_F(BridgeTest, TheProgramsOwnWindowIsNeverRefused) {
  start({.keep_alive = std::chrono::hours(1), .alive_within = std::chrono::hours(1)});
  std::vector<EventStreamReader> pages;
  for (std::size_t i = 0; i < host::kPagesPerWindow; ++i)
    pages.push_back(open_events(WindowLabel::Main));
  std::vector<http::Header> own = ipc_headers(WindowLabel::Main);
  set_header(own, "Authorization",
             "Bearer " + std::string(server->tokens().own_window_token(WindowLabel::Main)));
  std::vector<EventStreamReader> own_pages;
  for (std::size_t i = 0; i <= host::kPagesPerWindow; ++i) {
    auto stream = client.open(
        http::Request{
            .method = http::Method::Post, .url = origin + "/ipc/events", .headers = own, .body = "{}"},
        std::stop_token());
    ASSERT_TRUE(stream.has_value());
    own_pages.emplace_back(std::move(*stream));
    EXPECT_EQ(own_pages.back().status(), 200);
  }
  EXPECT_EQ(own_pages[0].next(), (Frame{":", "connected"}));
  EXPECT_EQ(own_pages[0].next(), std::nullopt) << "the oldest of the window's own streams made room";
  EXPECT_EQ(streams_open(), 2 * host::kPagesPerWindow);
  // No browser page was asked anything.
  server->events()->emit("estop", R"({"latched":true})");
  for (EventStreamReader& page : pages)
    EXPECT_EQ(page.next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":true}})"}));
}

TEST_F(BridgeTest, APageThatStopsReadingLosesItsStreamNotMemory) {
  constexpr std::size_t kLimit = 64 * 1024;
  start({.backlog_limit = kLimit});
  EventStreamReader stalled = open_events(WindowLabel::Main);
  auto hub = server->events();
  const host::StreamId stalled_id = stream_of(WindowLabel::Main, stalled);
  host::ChannelSender channel = hub->open_channel(stalled_id, 1);
  const std::string message = fmt::format(R"("{}")", std::string(16 * 1024, 'x'));

  // Nothing reads: the socket's buffers fill, then the backlog, and then the stream is ended.
  int sent = 0;
  while (channel.send(message)) {
    ASSERT_LE(hub->backlog(stalled_id), kLimit);
    ASSERT_LT(++sent, 100000) << "the stream never filled";
  }
  // What reached the socket before is still read, then the stream ends.
  for (;;) {
    auto frame = stalled.next();
    if (!frame) break;
  }

  // The channels of the ended stream reach nothing any more; reading again, the page opens a new
  // stream, whose channels get what comes next.
  EXPECT_FALSE(channel.send(R"("lost")"));
  EventStreamReader reopened = open_events(WindowLabel::Main, stalled.name());
  host::ChannelSender again = hub->open_channel(stream_of(WindowLabel::Main, reopened), 1);
  EXPECT_TRUE(again.send(R"("after")"));
  EXPECT_EQ(reopened.next_event(), (Frame{"channel", R"({"channel":1,"message":"after"})"}));
}

/// A handler whose calls with {"mode":"hold"} wait until the test lets them go.
class HeldCalls {
 public:
  explicit HeldCalls(FakeHandler& handler) {
    handler.on_call = [this](host::CommandCall call, host::Reply reply) {
      if (call.args.value("mode", "") != "hold") return reply.succeed("null");
      std::lock_guard lock(m_mutex);
      m_held.push_back(std::move(reply));
    };
  }
  std::size_t count() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
  }
  void release() {
    std::lock_guard lock(m_mutex);
    for (const host::Reply& reply : m_held)
      reply.succeed(R"("released")");
    m_held.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<host::Reply> m_held;
};

TEST_F(BridgeTest, IdleConnectionsAreCutButNotEventStreamsOrCallsWaitingForTheirAnswer) {
  HeldCalls held(handler);
  start({.connections = {.idle_timeout = std::chrono::milliseconds(100)}});
  const std::vector<http::Header> headers = ipc_headers(WindowLabel::Main);
  // A connection is idle from its accept until its request is in: on a loaded machine the limit may
  // pass in between, and then the page (and the test) simply asks again.
  std::optional<EventStreamReader> events;
  for (int attempt = 0; attempt < 20 && !events; ++attempt) {
    auto stream = client.open(
        http::Request{
            .method = http::Method::Post, .url = origin + "/ipc/events", .headers = headers, .body = "{}"},
        std::stop_token());
    if (!stream || stream->head().status != 200) continue;
    EventStreamReader reader(std::move(*stream));
    if (reader.next() == Frame{":", "connected"}) events.emplace(std::move(reader));
  }
  ASSERT_TRUE(events.has_value());
  std::thread waiting([&] {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto response = client.fetch(http::Request{.method = http::Method::Post,
                                                 .url = origin + "/ipc/stop_run",
                                                 .headers = headers,
                                                 .body = R"({"mode":"hold"})"},
                                   std::stop_token(), 1 << 20);
      if (response) {
        EXPECT_EQ(response->body, R"("released")");
        return;
      }
    }
    ADD_FAILURE() << "the held call never got through";
  });
  ASSERT_TRUE(eventually([&] { return held.count() == 1; }));

  // Headers that never end: the connection is closed without an answer.
  RawConnection idle(server->port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: "));
  EXPECT_EQ(idle.read_to_end(), "");

  // The stream and the waiting call were older and are still there.
  server->events()->emit("estop", R"({"latched":true})");
  EXPECT_EQ(events->next_event(), (Frame{"app", R"({"event":"estop","payload":{"latched":true}})"}));
  held.release();
  waiting.join();
}

TEST_F(BridgeTest, AFullTableOfIdleConnectionsMakesRoomForTheWindows) {
  // One thread accepts, so the connections reach the table in the order they were made.
  start({.connections = {.max_connections = 4,
                         .idle_timeout = std::chrono::hours(1),
                         .grace = std::chrono::milliseconds(50),
                         .accept_threads = 1}});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(idle.back()->send("POST /ipc/emergency_stop HTTP/1.1\r\nHost: "));
  }
  // Once the idle ones have had their chance, a window's call pushes out the one idle longest. Before,
  // the call is closed at once and the page asks again.
  std::optional<http::Response> stop;
  ASSERT_TRUE(eventually([&] {
    auto response = client.fetch(http::Request{.method = http::Method::Post,
                                               .url = origin + "/ipc/emergency_stop",
                                               .headers = ipc_headers(WindowLabel::Hud),
                                               .body = "{}"},
                                 std::stop_token(), 1 << 20);
    if (response) stop = std::move(*response);
    return response.has_value();
  }));
  EXPECT_EQ(stop->head.status, 200);
  EXPECT_EQ(idle.front()->read_to_end(), "") << "the one idle longest made room";
}

TEST_F(BridgeTest, NewConnectionsNeverPushOutOneThatHasNotHadItsChance) {
  // One thread accepts, so the first four are in the table before any newer one: with several, a newer
  // connection may be taken before an older one that another thread is still looking at.
  start({.connections = {.max_connections = 4,
                         .idle_timeout = std::chrono::hours(1),
                         .grace = std::chrono::hours(1),
                         .accept_threads = 1}});
  std::vector<std::unique_ptr<RawConnection>> first;
  for (int i = 0; i < 4; ++i) {
    first.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(first.back()->send("GET / HTTP/1.1\r\nHost: "));
  }
  // A burst of newer connections, each of which has begun its request (one that has sent nothing is not
  // even taken before a second has passed): each is closed at once, and none of the first four goes for
  // it.
  for (int i = 0; i < 40; ++i) {
    RawConnection surplus(server->port());
    ASSERT_TRUE(surplus.send("GET"));
    EXPECT_EQ(surplus.read_to_end(), "");
  }
  for (auto& connection : first) {
    ASSERT_TRUE(connection->send(fmt::format("127.0.0.1:{}\r\n\r\n", server->port())));
    EXPECT_THAT(connection->read_to_end().value_or(""), ::testing::StartsWith("HTTP/1.1 200 OK"));
  }
}

// Another user of the machine reaches 127.0.0.1 too: their connections are closed at accept, before
// they cost a request's worth of work. Only root can connect as another user; elsewhere it is skipped.
TEST_F(BridgeTest, AConnectionFromAnotherUsersSocketIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server->port());
  const std::uint16_t port = server->port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Async-signal-safe calls only: the test process has threads. Exit 0: closed without a byte.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte = 0;
    ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's request was answered";
  // The same request from this user is answered.
  RawConnection own(server->port());
  ASSERT_TRUE(own.send(request));
  EXPECT_THAT(own.read_to_end().value_or(""), ::testing::StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(BridgeTest, WhenEveryConnectionIsBusyANewOneIsClosedAtOnce) {
  HeldCalls held(handler);
  start({.connections = {.max_connections = 2, .idle_timeout = std::chrono::hours(1)}});
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back(
        [&] { EXPECT_EQ(call(WindowLabel::Main, "stop_run", R"({"mode":"hold"})").body, R"("released")"); });
  }
  ASSERT_TRUE(eventually([&] { return held.count() == 2; }));
  RawConnection refused(server->port());
  EXPECT_EQ(refused.read_to_end(), "");
  held.release();
  for (std::thread& thread : waiting)
    thread.join();
  EXPECT_EQ(call(WindowLabel::Main, "app_info").head.status, 200);
}

/// The bridge's listening socket, found among the process's descriptors by its port.
std::optional<int> listening_socket(std::uint16_t port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int accepting = 0;
    socklen_t accepting_size = sizeof accepting;
    if (fd <= 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &accepting_size) != 0 || accepting == 0)
      continue;
    found = fd;
  }
  closedir(fds);
  return found;
}

TEST_F(BridgeTest, AListenerThatStopsIsReplacedOnTheSamePortAndSaysSo) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = tolvar::base::logger("app.host");
  logger->sinks().push_back(sink);

  // One listening socket: a call answered after it stopped proves that it was replaced.
  start({.connections = {.accept_threads = 1}});
  const std::optional<int> listener = listening_socket(server->port());
  ASSERT_TRUE(listener.has_value());
  ASSERT_EQ(::shutdown(*listener, SHUT_RD), 0);
  const bool answered = eventually([&] {
    auto response = client.fetch(http::Request{.method = http::Method::Post,
                                               .url = origin + "/ipc/app_info",
                                               .headers = ipc_headers(WindowLabel::Main),
                                               .body = "{}"},
                                 std::stop_token(), 1 << 20);
    return response && response->head.status == 200;
  });
  loop.run([] {});
  logger->sinks().pop_back();
  EXPECT_TRUE(answered);
  EXPECT_THAT(captured.str(), HasSubstr(fmt::format("listens again on port {}", server->port())));
}

TEST_F(BridgeTest, StreamsGetKeepAliveComments) {
  start({.keep_alive = std::chrono::milliseconds(20)});
  EventStreamReader events = open_events(WindowLabel::Hud);
  EXPECT_EQ(events.next(), (Frame{":", "ping"}));
}

TEST_F(BridgeTest, TokensNeverReachTheLog) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = tolvar::base::logger("app.host");
  auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::trace);

  start({.backlog_limit = 4096});
  call(WindowLabel::Hud, "save_settings");
  std::vector<http::Header> wrong = ipc_headers(WindowLabel::Main);
  set_header(wrong, "Origin", "http://evil.example");
  post("/ipc/app_info", wrong, "{}");
  EventStreamReader events = open_events(WindowLabel::Main);
  server->events()->emit("big", fmt::format(R"("{}")", std::string(8192, 'x')));
  loop.run([] {});
  const std::string main_token = token(WindowLabel::Main);
  const std::string hud_token = token(WindowLabel::Hud);

  logger->sinks().pop_back();
  logger->set_level(level);
  std::string text = captured.str();
  EXPECT_THAT(text, HasSubstr("refused")) << "the log was captured";
  EXPECT_THAT(text, Not(HasSubstr(main_token)));
  EXPECT_THAT(text, Not(HasSubstr(hud_token)));
}

// A client may send a whole request and hang up before the answer (a page being closed as its stop
// goes out, a script that does not wait): the request still takes effect, every time.
TEST_F(BridgeTest, ARequestWhoseClientHangsUpRightAfterSendingTakesEffect) {
  start();
  constexpr int kStops = 20;
  const std::string request = fmt::format(
      "POST /ipc/emergency_stop HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      origin.substr(std::string_view("http://").size()), origin, token(WindowLabel::Main));
  for (int i = 0; i < kStops; ++i) {
    RawConnection client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request));
  }
  EXPECT_TRUE(eventually([&] { return handler.seen().size() == kStops; })) << handler.seen().size();
  for (const FakeHandler::Seen& seen : handler.seen())
    EXPECT_EQ(seen.command, "emergency_stop");
}

/// How many descriptors the process holds.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (dirent* entry = readdir(fds))
    count += entry->d_name[0] == '.' ? 0 : 1;
  closedir(fds);
  return count;
}

// When a stream ends, nothing of it stays: its socket, its queue, its channels. Pages close their
// streams, are reloaded (naming the stream before), or are simply let go of.
TEST_F(BridgeTest, EndedStreamsLeaveNothingBehind) {
  start();
  auto hub = server->events();
  { EventStreamReader warm_up = open_events(WindowLabel::Main); }
  ASSERT_TRUE(eventually([&] { return streams_open() == 0; }));
  const std::size_t before = open_descriptors();

  std::vector<host::ChannelSender> channels;
  std::optional<EventStreamReader> reloaded;
  for (int i = 0; i < 50; ++i) {
    EventStreamReader closed = open_events(WindowLabel::Main);
    channels.push_back(hub->open_channel(stream_of(WindowLabel::Main, closed), 1));
    reloaded.emplace(open_events(WindowLabel::Main, reloaded ? reloaded->name() : std::string()));
    channels.push_back(hub->open_channel(stream_of(WindowLabel::Main, *reloaded), 2));
  }
  reloaded.reset();

  EXPECT_TRUE(eventually([&] { return streams_open() == 0; })) << streams_open();
  EXPECT_EQ(hub->channel_count(), 0u);
  for (const host::ChannelSender& channel : channels)
    EXPECT_FALSE(channel.send("1"));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 2; }))
      << open_descriptors() << " descriptors, " << before << " before";
}

TEST_F(BridgeTest, PageAddressesCarryTheTokenInTheFragment) {
  start();
  EXPECT_EQ(server->page_address(WindowLabel::Main), origin + "/#token=" + token(WindowLabel::Main));
  EXPECT_EQ(server->page_address(WindowLabel::Hud),
            origin + "/index.html?hud=1#token=" + token(WindowLabel::Hud));
  EXPECT_EQ(server->page_url(WindowLabel::Main), origin + "/");
  EXPECT_EQ(server->page_url(WindowLabel::Hud), origin + "/index.html?hud=1");
  EXPECT_THAT(origin, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
}

}  // namespace
