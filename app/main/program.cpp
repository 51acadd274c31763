#include "app/main/program.h"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/estop.h"
#include "app/host/bridge_server.h"
#include "app/main/bridge_app_handle.h"
#include "app/main/command_bridge.h"
#include "app/start_up.h"
#include "computer-use/x11/open_desktop.h"

namespace tolvar::app::program {

namespace {

struct Options {
  bool headless = false;
  bool hud_address = false;
};

constexpr std::string_view kUsage = "usage: tolvar-agent [--headless] [--hud-address]\n";

std::optional<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::string_view arg : args) {
    if (arg == "--headless")
      options.headless = true;
    else if (arg == "--hud-address")
      options.hud_address = true;
    else
      return std::nullopt;
  }
  return options;
}

// The loop and the exit code asked for; the loop may be quit from any thread.
struct Ending {
  GMainLoop* loop = nullptr;
  std::atomic<int> code = 0;
  AppState* state = nullptr;
};

gboolean on_signal(gpointer data) {
  auto* ending = static_cast<Ending*>(data);
  // Whatever runs stops before the process goes, as when the user quits from the tray.
  if (ending->state != nullptr) engage_estop(*ending->state, "quit");
  ending->code = 0;
  g_main_loop_quit(ending->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_program(std::span<const std::string_view> args, host::StaticFiles files) {
  const std::optional<Options> options = parse_options(args);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (!options->headless) {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0')
      std::fputs(
          "tolvar-agent: this build has no windows yet; running headless: open the address below in a "
          "browser on this machine\n",
          stderr);
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Ending ending{.loop = loop};
  int code = 0;
  {
    CommandBridge commands;
    auto server = host::BridgeServer::start(std::move(files), commands);
    if (!server) {
      std::fprintf(stderr, "tolvar-agent: error while running Tolvar Agent: %s\n", server.error().c_str());
      g_main_loop_unref(loop);
      return 1;
    }
    auto handle = std::make_shared<BridgeAppHandle>((*server)->events(), [&ending](int exit_code) {
      ending.code = exit_code;
      // g_main_loop_quit is safe from any thread and wakes the loop's context.
      g_main_loop_quit(ending.loop);
    });
    auto state = AppState::open(AppOptions{
        .app = handle, .open_desktop = [] { return computer_use::x11::open_desktop_backend()->backend; }});
    if (!state) {
      std::fprintf(stderr, "tolvar-agent: setup failed: %s\n", state.error().c_str());
      g_main_loop_unref(loop);
      return 1;
    }
    commands.attach(**state);
    ending.state = state->get();
    start_services(**state);

    // The addresses carry the windows' tokens: they go to standard output and nowhere else.
    std::string lines = (*server)->page_address(host::WindowLabel::Main) + "\n";
    if (options->hud_address) lines += (*server)->page_address(host::WindowLabel::Hud) + "\n";
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);

    const guint interrupt = g_unix_signal_add(SIGINT, on_signal, &ending);
    const guint terminate = g_unix_signal_add(SIGTERM, on_signal, &ending);
    g_main_loop_run(loop);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    code = ending.code;

    // The state first: its tasks end (runs are cancelled) while the bridge still takes their answers.
    ending.state = nullptr;
    state->reset();
  }
  g_main_loop_unref(loop);
  return code;
}

}  // namespace tolvar::app::program
