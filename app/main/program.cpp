#include "app/main/program.h"

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/desktop/hotkey.h"
#include "app/desktop/instance_lock.h"
#include "app/desktop/tray.h"
#include "app/desktop/windows.h"
#include "app/estop.h"
#include "app/host/app_config.h"
#include "app/host/bridge_server.h"
#include "app/main/bridge_app_handle.h"
#include "app/main/command_bridge.h"
#include "app/main/desktop_app_handle.h"
#include "app/main/process_hardening.h"
#include "app/start_up.h"
#include "base/log.h"
#include "base/try.h"
#include "computer-use/x11/open_desktop.h"
#include "storage/data_folder.h"

namespace tolvar::app::program {

namespace {

struct Options {
  bool headless = false;
  bool hud_address = false;
  bool print_address = false;
};

constexpr std::string_view kUsage = "usage: tolvar-agent [--headless] [--hud-address] [--print-address]\n";

std::optional<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::string_view arg : args) {
    if (arg == "--headless")
      options.headless = true;
    else if (arg == "--hud-address")
      options.hud_address = true;
    else if (arg == "--print-address")
      options.print_address = true;
    else
      return std::nullopt;
  }
  return options;
}

// Whether the program gets windows: a display is named, not refused by --headless, and GTK opens it.
// A display that cannot be opened leaves the program headless, and the user is told how to reach it.
bool open_display(const Options& options) {
  if (options.headless) return false;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // The windows show plain pages. Without these, GDK probes OpenGL as it opens the display and the web
  // view renders through EGL; on a desktop without a GPU both load Mesa's software rasteriser with its
  // compiler into this process and every web process: a tenth of a second at start and about 100 MB.
  // A user's own setting of either variable stays in force.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (gtk_init_check(nullptr, nullptr) != FALSE) return true;
  std::fprintf(stderr,
               "tolvar-agent: cannot open the display %s; running headless: open the address below in a "
               "browser on this machine\n",
               display);
  return false;
}

// The loop and the exit code asked for; the loop may be quit from any thread.
struct Ending {
  GMainLoop* loop = nullptr;
  std::atomic<int> code = 0;
  AppState* state = nullptr;

  void request(int exit_code) {
    code = exit_code;
    // g_main_loop_quit is safe from any thread and wakes the loop's context.
    g_main_loop_quit(loop);
  }
  // Whatever runs stops before the process goes.
  void quit() {
    if (state != nullptr) engage_estop(*state, "quit");
    request(0);
  }
};

gboolean on_signal(gpointer data) {
  static_cast<Ending*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

// SIGINT and SIGTERM end the program through `Ending::quit` from the moment it starts: a signal that
// arrives while the windows are still being made waits for the loop instead of killing the process
// before the emergency stop could run.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(Ending& ending)
      : m_interrupt(g_unix_signal_add(SIGINT, on_signal, &ending)),
        m_terminate(g_unix_signal_add(SIGTERM, on_signal, &ending)) {}
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;
  ~QuitOnSignals() {
    g_source_remove(m_interrupt);
    g_source_remove(m_terminate);
  }

 private:
  guint m_interrupt;
  guint m_terminate;
};

// The desktop around the state: its windows, the key grab and the tray icon. Lives on the main thread.
struct Desktop {
  desktop::DesktopWindows windows;
  std::unique_ptr<desktop::HotkeyService> hotkey;
  std::unique_ptr<desktop::Tray> tray;
  // The HUD is made once the main window is on its way (see open_windows).
  std::function<void()> open_hud;
  guint open_hud_source = 0;

  Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop() {
    if (open_hud_source != 0) g_source_remove(open_hud_source);
  }
};

// The tray, the main window and then the HUD, once the state is managed. Only the main window is
// needed: its failure is the program's.
std::expected<void, std::string> open_windows(Desktop& desktop, host::BridgeServer& server, Ending& ending) {
  AppState& state = *ending.state;
  if (desktop::tray_host_available()) {
    auto tray = desktop::Tray::build([&desktop, &ending](std::string_view id) {
      if (id == "show") {
        desktop.windows.show(kMainWindow);
      } else if (id == "estop") {
        if (ending.state != nullptr) engage_estop(*ending.state, "tray");
      } else if (id == "resume") {
        if (ending.state != nullptr) resume_estop(*ending.state);
      } else if (id == "quit") {
        ending.quit();
      }
    });
    if (tray)
      desktop.tray = std::move(*tray);
    else
      base::logger("app")->warn("tray icon unavailable: {}", tray.error());
  }

  TRY(desktop.windows.create(host::kMainWindowConfig, server.page_url(host::WindowLabel::Main),
                             server.tokens().token(host::WindowLabel::Main)));
  // Without a tray icon a closed main window could not be brought back: the process would hold the
  // hotkey, the database and the key vault with nothing left to quit it from. With one, closing only
  // hides the window, which the tray's "Show" brings back with its page as it was.
  if (desktop.tray == nullptr)
    desktop.windows.on_closed(kMainWindow, [&ending] { ending.quit(); });
  else
    desktop.windows.keep_when_closed(kMainWindow);

  // The first web view starts the web engine, which takes longer than everything else at start; the
  // HUD waits until the loop has sent the main window out, so the user sees that window first. Runs
  // start from the main window's page, which loads well after that, so the HUD is there when needed.
  desktop.open_hud = [&desktop, &server, &state] {
    if (auto hud = desktop.windows.create(host::kHudWindowConfig, server.page_url(host::WindowLabel::Hud),
                                          server.tokens().token(host::WindowLabel::Hud));
        !hud) {
      base::logger("app")->warn("HUD window unavailable: {}", hud.error());
    } else if (auto window = desktop.windows.x_window(kHudWindow)) {
      computer_use::x11::set_hud_window(*state.desktop->backend, *window);
    }
  };
  desktop.open_hud_source = g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer data) -> gboolean {
        auto* desktop = static_cast<Desktop*>(data);
        desktop->open_hud_source = 0;
        desktop->open_hud();
        return G_SOURCE_REMOVE;
      },
      &desktop, nullptr);
  return {};
}

}  // namespace

int run_program(std::span<const std::string_view> args, host::StaticFiles files) {
  const std::optional<Options> options = parse_options(args);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // Before the tokens and the keys exist.
  make_undumpable();
  raise_open_file_limit();
  auto data_folder = storage::resolve_data_folder();
  if (!data_folder) {
    std::fprintf(stderr, "tolvar-agent: setup failed: %s\n", data_folder.error().c_str());
    return 1;
  }
  // Before anything opens the database: two programs on one store would latch, run and write apart.
  auto lock = desktop::InstanceLock::acquire(*data_folder);
  if (!lock) {
    std::fprintf(stderr, "tolvar-agent: %s\n", lock.error().c_str());
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Ending ending{.loop = loop};
  int code = 0;
  {
    const QuitOnSignals signals(ending);
    const bool with_windows = open_display(*options);
    CommandBridge commands;
    auto server = host::BridgeServer::start(std::move(files), commands);
    if (!server) {
      std::fprintf(stderr, "tolvar-agent: error while running Tolvar Agent: %s\n", server.error().c_str());
      g_main_loop_unref(loop);
      return 1;
    }
    auto request_exit = [&ending](int exit_code) { ending.request(exit_code); };

    std::unique_ptr<Desktop> desktop;
    std::shared_ptr<DesktopAppHandle> desktop_handle;
    std::shared_ptr<AppHandle> handle;
    if (with_windows) {
      desktop = std::make_unique<Desktop>();
      // Without a key grab (a display that is not X11) start_services warns that no hotkey is active.
      if (auto hotkey = desktop::HotkeyService::open([&ending] {
            if (ending.state != nullptr) engage_estop(*ending.state, "hotkey");
          }))
        desktop->hotkey = std::move(*hotkey);
      desktop_handle = std::make_shared<DesktopAppHandle>((*server)->events(), desktop->windows,
                                                          desktop->hotkey.get(), request_exit);
      handle = desktop_handle;
    } else {
      handle = std::make_shared<BridgeAppHandle>((*server)->events(), request_exit);
    }

    auto state = AppState::open(AppOptions{
        .app = handle, .open_desktop = computer_use::x11::open_desktop_backend, .data_folder = *data_folder});
    if (!state) {
      std::fprintf(stderr, "tolvar-agent: setup failed: %s\n", state.error().c_str());
      g_main_loop_unref(loop);
      return 1;
    }
    commands.attach(**state);
    ending.state = state->get();
    start_services(**state);

    bool run = true;
    if (desktop) {
      if (auto opened = open_windows(*desktop, **server, ending); !opened) {
        std::fprintf(stderr, "tolvar-agent: error while running Tolvar Agent: %s\n", opened.error().c_str());
        code = 1;
        run = false;
      }
    }
    if (run && (!desktop || options->print_address)) {
      // The addresses carry the windows' tokens: they go to standard output and nowhere else.
      std::string lines = (*server)->page_address(host::WindowLabel::Main) + "\n";
      if (options->hud_address) lines += (*server)->page_address(host::WindowLabel::Hud) + "\n";
      std::fputs(lines.c_str(), stdout);
      std::fflush(stdout);
    }

    if (run) {
      g_main_loop_run(loop);
      code = ending.code;
    }

    // The state first: its tasks end (runs are cancelled) while the bridge still takes their answers
    // and the windows still take their requests. No handler reaches it once the loop has ended.
    if (desktop_handle) desktop_handle->close_shortcuts();
    ending.state = nullptr;
    state->reset();
    desktop.reset();
  }
  g_main_loop_unref(loop);
  return code;
}

}  // namespace tolvar::app::program
