// bridge_probe: the bridge with a scripted command handler, for tests that drive it with other programs.
//
// Prints one JSON line, {"origin":…,"main":<token>,"hud":<token>}, then serves until its standard input
// closes. The handler keeps a stop latch and settings, as the program does, and answers:
//   send_message        sends `count` (default 3) messages {"seq":i} on the call's `onEvent` channel
//                       from a thread of its own, then answers "run-1"
//   emergency_stop      latches, emits "estop" {"latched":true,"source":"button"} to every window,
//                       answers null
//   resume_after_estop  releases the latch, answers null
//   save_settings       keeps its `settings`, answers null
//   get_settings        answers the settings kept (null before any)
//   app_info            answers {"estop_latched":<bool>,"stops":<emergency stops handled>}
//   pause_run           emits "run-status" to the HUD only, answers true
//   anything else       answers {"command":…,"window":…,"args":…}
// The files: "/index.html" (plain) and "/assets/app.js" (stored as Brotli).
//
//   bridge_probe [--body-limit N] [--send-message-limit N] [--backlog-limit N] [--keep-alive-ms N]
//                [--max-connections N] [--idle-timeout-ms N] [--accept-threads N]

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/host/bridge_server.h"
#include "base/glib/main_loop.h"
#include "base/json/json.h"
#include "base/json/writer.h"
#include "records/channel_argument.h"
#include "testing/brotli_test_support.h"

namespace host = tolvar::app::host;
namespace glib = tolvar::base::glib;
namespace json = tolvar::base::json;
using tolvar::testing::brotli_compress;

namespace {

constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"en\"><head><title>Tolvar Agent</title>"
    "<script type=\"module\" src=\"/assets/app.js\"></script></head><body><div "
    "id=\"root\"></div></body></html>\n";
constexpr std::string_view kScript = "// the front end's bundle stands here\nconsole.log('tolvar');\n";

std::optional<std::uint64_t> channel_number(const json::Value& args) {
  auto found = args.find("onEvent");
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return tolvar::records::channel_argument(found->get_ref<const std::string&>());
}

class ScriptedHandler : public host::CommandHandler {
 public:
  ~ScriptedHandler() override {
    for (std::thread& thread : m_threads)
      thread.join();
  }

  void handle(host::CommandCall call, host::Reply reply) override {
    if (call.command == "send_message") return send_message(std::move(call), std::move(reply));
    if (call.command == "emergency_stop") {
      m_latched = true;
      ++m_stops;
      call.events->emit("estop", R"({"latched":true,"source":"button"})");
      return reply.succeed("null");
    }
    if (call.command == "resume_after_estop") {
      m_latched = false;
      return reply.succeed("null");
    }
    if (call.command == "save_settings") {
      auto settings = call.args.find("settings");
      m_settings = settings == call.args.end() ? "null" : settings->dump();
      return reply.succeed("null");
    }
    if (call.command == "get_settings") return reply.succeed(m_settings);
    if (call.command == "app_info")
      return reply.succeed(fmt::format(R"({{"estop_latched":{},"stops":{}}})", m_latched, m_stops));
    if (call.command == "pause_run") {
      call.events->emit_to(host::WindowLabel::Hud, "run-status",
                           R"({"run_id":"run-1","running":true,"step":1,"paused":true})");
      return reply.succeed("true");
    }
    json::Writer writer;
    writer.begin_object();
    writer.key("command");
    writer.string(call.command);
    writer.key("window");
    writer.string(host::window_label_text(call.window));
    writer.key("args");
    writer.value(call.args);
    writer.end_object();
    reply.succeed(writer.take());
  }

 private:
  void send_message(host::CommandCall call, host::Reply reply) {
    auto number = channel_number(call.args);
    if (!number) return reply.fail("onEvent is not a channel");
    std::uint64_t count = 3;
    if (auto found = call.args.find("count"); found != call.args.end() && found->is_number_unsigned())
      count = found->get<std::uint64_t>();
    host::ChannelSender channel = call.open_channel(*number);
    // The answer comes after the last message is queued, so a later call's events follow them.
    m_threads.emplace_back([channel, count, reply] {
      for (std::uint64_t seq = 0; seq < count; ++seq)
        channel.send(fmt::format(R"({{"seq":{}}})", seq));
      reply.succeed(R"("run-1")");
    });
  }

  std::vector<std::thread> m_threads;
  // On the loop's thread only.
  bool m_latched = false;
  std::uint64_t m_stops = 0;
  std::string m_settings = "null";
};

std::optional<std::uint64_t> number_arg(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  host::BridgeOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    auto value = number_arg(argv[i + 1]);
    if (!value) {
      std::fprintf(stderr, "bridge_probe: %s needs a number\n", argv[i]);
      return 2;
    }
    if (name == "--body-limit") {
      options.body_limit = *value;
    } else if (name == "--send-message-limit") {
      options.send_message_body_limit = *value;
    } else if (name == "--backlog-limit") {
      options.backlog_limit = *value;
    } else if (name == "--keep-alive-ms") {
      options.keep_alive = std::chrono::milliseconds(*value);
    } else if (name == "--max-connections") {
      options.connections.max_connections = *value;
    } else if (name == "--accept-threads") {
      options.connections.accept_threads = *value;
    } else if (name == "--idle-timeout-ms") {
      options.connections.idle_timeout = std::chrono::milliseconds(*value);
    } else {
      std::fprintf(stderr, "bridge_probe: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  host::StaticFiles files{.files = {{.path = "/index.html",
                                     .bytes = std::string(kIndex),
                                     .media_type = "text/html; charset=utf-8"},
                                    {.path = "/assets/app.js",
                                     .bytes = brotli_compress(kScript),
                                     .media_type = "text/javascript; charset=utf-8",
                                     .stored_as = host::StoredAs::Brotli}},
                          .script_sources = {"'sha256-probe'"}};
  {
    glib::MainLoop loop;
    ScriptedHandler handler;
    auto server = host::BridgeServer::start(std::move(files), handler, options);
    if (!server) {
      std::fprintf(stderr, "bridge_probe: %s\n", server.error().c_str());
      return 1;
    }
    json::Writer line;
    line.begin_object();
    line.key("origin");
    line.string((*server)->origin());
    line.key("main");
    line.string((*server)->tokens().token(host::WindowLabel::Main));
    line.key("hud");
    line.string((*server)->tokens().token(host::WindowLabel::Hud));
    line.end_object();
    std::printf("%s\n", line.text().c_str());
    std::fflush(stdout);

    // Standard input closed (also hung up or failed) ends the probe.
    const auto input = glib::run_when_readable(nullptr, STDIN_FILENO, [&loop] {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) loop.quit();
    });
    loop.run();
  }
  return 0;
}
