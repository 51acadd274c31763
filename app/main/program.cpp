#include "app/main/program.h"

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/desktop/hotkey.h"
#include "app/desktop/instance_lock.h"
#include "app/desktop/tray.h"
#include "app/desktop/windows.h"
#include "app/estop.h"
#include "app/host/app_config.h"
#include "app/host/bridge_server.h"
#include "app/main/allocator_sizes.h"
#include "app/main/bridge_app_handle.h"
#include "app/main/command_bridge.h"
#include "app/main/desktop_app_handle.h"
#include "app/main/memory_return.h"
#include "app/main/process_hardening.h"
#include "app/start_up.h"
#include "base/glib/main_loop.h"
#include "base/glib/owned.h"
#include "base/log.h"
#include "base/try.h"
#include "computer-use/x11/open_desktop.h"
#include "storage/data_folder.h"

namespace tolvar::app::program {

namespace {

constexpr std::string_view kUsage = "usage: tolvar-agent [--headless] [--hud-address] [--print-address]\n";

// Whether the program gets windows: a display is named, not refused by --headless, and GTK opens it.
// A display that cannot be opened leaves the program headless, and the user is told how to reach it.
bool open_display(const Program::Options& options) {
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

}  // namespace

// SIGINT and SIGTERM end the program through `Program::quit` from the moment it starts: a signal that
// arrives while the windows are still being made waits for the loop instead of killing the process
// before the emergency stop could run.
class Program::QuitOnSignals {
 public:
  explicit QuitOnSignals(Program& program)
      : m_interrupt(g_unix_signal_add(SIGINT, on_signal, &program)),
        m_terminate(g_unix_signal_add(SIGTERM, on_signal, &program)) {}
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;
  ~QuitOnSignals() {
    g_source_remove(m_interrupt);
    g_source_remove(m_terminate);
  }

 private:
  static gboolean on_signal(gpointer data) {
    static_cast<Program*>(data)->quit();
    return G_SOURCE_CONTINUE;
  }

  guint m_interrupt;
  guint m_terminate;
};

// The desktop around the state: its windows, the key grab and the tray icon. Lives on the main thread.
struct Program::Desktop {
  desktop::DesktopWindows windows;
  std::unique_ptr<desktop::HotkeyService> hotkey;
  std::unique_ptr<desktop::Tray> tray;
  // The HUD is made once the main window is on its way (see open_windows); first to go, so it never
  // runs on a desktop that is going.
  base::glib::Owned<GSource> open_hud;
};

std::optional<Program::Options> Program::parse_options(std::span<const std::string_view> args) {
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

Program::Program(const Options& options, desktop::InstanceLock lock)
    : m_options(options), m_lock(std::move(lock)), m_signals(std::make_unique<QuitOnSignals>(*this)) {}

Program::~Program() {
  // The loop has ended: a caller on another thread would wait for it in vain.
  if (m_desktop_handle) m_desktop_handle->close_shortcuts();
  m_reachable_state = nullptr;
}

void Program::request_exit(int exit_code) {
  m_exit_code = exit_code;
  m_loop.quit();
}

void Program::quit() {
  engage_estop("quit");
  request_exit(0);
}

void Program::engage_estop(std::string_view source) {
  if (m_reachable_state != nullptr) app::engage_estop(*m_reachable_state, source);
}

std::expected<std::unique_ptr<Program>, std::string> Program::start(const Options& options,
                                                                    host::StaticFiles files) {
  auto data_folder = storage::resolve_data_folder();
  if (!data_folder) return std::unexpected(fmt::format("setup failed: {}", data_folder.error()));
  // Before anything opens the database: two programs on one store would latch, run and write apart.
  auto lock = desktop::InstanceLock::acquire(*data_folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::unique_ptr<Program> program(new Program(options, std::move(*lock)));

  const bool with_windows = open_display(options);
  program->m_commands = std::make_unique<CommandBridge>();
  auto server = host::BridgeServer::start(std::move(files), *program->m_commands);
  if (!server) return std::unexpected(fmt::format("error while running Tolvar Agent: {}", server.error()));
  program->m_server = std::move(*server);
  auto request_exit = [raw = program.get()](int exit_code) { raw->request_exit(exit_code); };

  if (with_windows) {
    program->m_desktop = std::make_unique<Desktop>();
    // Without a key grab (a display that is not X11) start_services warns that no hotkey is active, and
    // the Settings page says why.
    std::string no_key_grab;
    if (auto hotkey = desktop::HotkeyService::open([raw = program.get()] { raw->engage_estop("hotkey"); }))
      program->m_desktop->hotkey = std::move(*hotkey);
    else
      no_key_grab = std::move(hotkey.error());
    program->m_desktop_handle = std::make_shared<DesktopAppHandle>(
        program->m_server->events(), program->m_desktop->windows, program->m_desktop->hotkey.get(),
        std::move(no_key_grab), request_exit);
    program->m_handle = program->m_desktop_handle;
  } else {
    program->m_handle = std::make_shared<BridgeAppHandle>(program->m_server->events(), request_exit);
  }

  auto state = AppState::open(AppOptions{.app = program->m_handle,
                                         .open_desktop = computer_use::x11::open_desktop_backend,
                                         .data_folder = *data_folder});
  if (!state) return std::unexpected(fmt::format("setup failed: {}", state.error()));
  program->m_state = std::move(*state);
  program->m_commands->attach(*program->m_state);
  program->m_reachable_state = program->m_state.get();
  start_services(*program->m_state);

  if (program->m_desktop) {
    if (auto opened = program->open_windows(); !opened)
      return std::unexpected(fmt::format("error while running Tolvar Agent: {}", opened.error()));
  }
  return program;
}

int Program::run() {
  if (!m_desktop || m_options.print_address) {
    // The addresses carry the windows' tokens: they go to standard output and nowhere else.
    std::string lines = m_server->page_address(host::WindowLabel::Main) + "\n";
    if (m_options.hud_address) lines += m_server->page_address(host::WindowLabel::Hud) + "\n";
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
  }
  m_loop.run();
  return m_exit_code;
}

// The tray, the main window and then the HUD, once the state is managed. Only the main window is
// needed: its failure is the program's.
std::expected<void, std::string> Program::open_windows() {
  Desktop& desktop = *m_desktop;
  if (desktop::tray_host_available()) {
    auto tray = desktop::Tray::build([this](std::string_view id) {
      if (id == "show") {
        m_desktop->windows.show(kMainWindow);
      } else if (id == "estop") {
        engage_estop("tray");
      } else if (id == "resume") {
        if (m_reachable_state != nullptr) resume_estop(*m_reachable_state);
      } else if (id == "quit") {
        quit();
      }
    });
    if (tray)
      desktop.tray = std::move(*tray);
    else
      base::logger("app")->warn("tray icon unavailable: {}", tray.error());
  }

  // The windows' stop buttons reach the command layer without the bridge's loopback connection.
  // Engaged as the page's emergency_stop command engages it.
  desktop.windows.on_stop([this](std::string_view) -> std::expected<void, std::string> {
    if (m_reachable_state == nullptr) return std::unexpected(std::string(kStillStarting));
    app::engage_estop(*m_reachable_state, "button");
    return {};
  });
  TRY(desktop.windows.create(host::kMainWindowConfig, m_server->page_url(host::WindowLabel::Main),
                             m_server->tokens().own_window_token(host::WindowLabel::Main)));
  // Without a tray icon a closed main window could not be brought back: the process would hold the
  // hotkey, the database and the key vault with nothing left to quit it from. With one, closing only
  // hides the window, which the tray's "Show" brings back with its page as it was.
  if (desktop.tray == nullptr)
    desktop.windows.on_closed(kMainWindow, [this] { quit(); });
  else
    desktop.windows.keep_when_closed(kMainWindow);

  // The first web view starts the web engine, which takes longer than everything else at start; the
  // HUD waits until the loop has sent the main window out, so the user sees that window first. Runs
  // start from the main window's page, which loads well after that, so the HUD is there when needed.
  desktop.open_hud = base::glib::post_cancellable(
      nullptr,
      [this] {
        Desktop& desktop = *m_desktop;
        if (auto hud =
                desktop.windows.create(host::kHudWindowConfig, m_server->page_url(host::WindowLabel::Hud),
                                       m_server->tokens().own_window_token(host::WindowLabel::Hud));
            !hud) {
          base::logger("app")->warn("HUD window unavailable: {}", hud.error());
        } else if (auto window = desktop.windows.x_window(kHudWindow)) {
          computer_use::x11::set_hud_window(*m_state->desktop->backend, *window);
        }
      },
      G_PRIORITY_LOW);
  return {};
}

int run_program(std::span<const std::string_view> args, host::StaticFiles files) {
  const std::optional<Program::Options> options = Program::parse_options(args);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // Before any large block is freed.
  fix_allocator_thresholds();
  const PeriodicTrim trim;
  // Before the tokens and the keys exist.
  make_undumpable();
  raise_open_file_limit();
  auto program = Program::start(*options, std::move(files));
  if (!program) {
    std::fprintf(stderr, "tolvar-agent: %s\n", program.error().c_str());
    return 1;
  }
  return (*program)->run();
}

}  // namespace tolvar::app::program
