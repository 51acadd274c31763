#include "app/desktop/windows.h"

// GoogleTest before the X11 headers, whose macro None would replace one of its names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include "base/glib/owned.h"
#include "testing/desktop_test_support.h"

namespace tolvar::app::desktop {
namespace {

using tolvar::testing::run_shell;
using tolvar::testing::turn_until;

/// A page server on the test's main loop: "/main" and "/hud" answer a page whose script puts its label,
/// the token the window handed it and the address's fragment into the title, so the test sees that the
/// page loaded and ran and what it was given.
class PageServer {
 public:
  PageServer() {
    soup_server_add_handler(m_server.get(), nullptr, &PageServer::handle, this, nullptr);
    GError* raw_error = nullptr;
    if (soup_server_listen_local(m_server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw_error) == FALSE) {
      const base::glib::Owned<GError> error(raw_error);
      ADD_FAILURE() << error->message;
      return;
    }
    GSList* uris = soup_server_get_uris(m_server.get());
    m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }

  std::string address(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", m_port, path);
  }
  /// The same page under another origin.
  std::string elsewhere(std::string_view path) const {
    return fmt::format("http://localhost:{}{}", m_port, path);
  }

  /// The page's sync requests ask this whether it may stop being busy; each one asked says it still is.
  void set_free(bool free) { m_free = free; }
  int busy_asks() const { return m_busy_asks; }

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* server = static_cast<PageServer*>(data);
    if (std::string_view(path) == "/free") {
      server->m_busy_asks += 1;
      const std::string_view answer = server->m_free ? "yes" : "no";
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, answer.data(), answer.size());
      return;
    }
    if (std::string_view(path) == "/stop") {
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kStopPage.data(),
                                       kStopPage.size());
      return;
    }
    const std::string body = fmt::format(
        "<!doctype html><html><head><title>loading</title></head>"
        "<body style=\"background:#2d6cdf;color:white;font:32px sans-serif\">"
        "<div data-drag-region>Page of {}</div>"
        "<script>document.title = '{} ' + sessionStorage.getItem('tolvar-agent.token') + location.hash;"
        "</script></body></html>",
        path, path);
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
  }

  // A page with a stop button that tells the window where it stands, as the program's pages do, and
  // counts the presses and clicks it gets in its title. `busy()` keeps its scripts busy until the server
  // says it is free.
  static constexpr std::string_view kStopPage = R"(<!doctype html><html><head><title>loading</title></head>
<body style="margin:0"><button id="stop" style="position:absolute;left:100px;top:50px;width:200px;height:80px">
STOP</button><script>
let presses = 0, clicks = 0;
const stop = document.getElementById('stop');
stop.addEventListener('click', () => { clicks += 1; document.title = `clicked ${clicks}`; });
document.addEventListener('mousedown', (event) => {
  presses += 1;
  document.title = `pressed ${presses} at ${event.clientX}`;
});
function busy() {
  for (;;) {
    const request = new XMLHttpRequest();
    request.open('GET', '/free', false);
    request.send();
    if (request.responseText === 'yes') break;
  }
  document.title = 'free';
}
const at = stop.getBoundingClientRect();
window.webkit.messageHandlers.tolvarWindow.postMessage(`estop-place ${at.left} ${at.top} ${at.width} ${at.height}`);
document.title = 'placed';
</script></body></html>)";

  const base::glib::ObjectPtr<SoupServer> m_server{soup_server_new(nullptr, nullptr)};
  int m_port = 0;
  bool m_free = false;
  int m_busy_asks = 0;
};

struct WindowFacts {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string map_state;
};

/// What xwininfo, another X client, reports about the window.
WindowFacts xwininfo(std::uint32_t window) {
  const std::string out = run_shell(fmt::format("xwininfo -id {}", window)).out;
  WindowFacts facts;
  auto number = [&](const char* key) {
    std::smatch match;
    const std::regex pattern(std::string(key) + R"(:\s+(-?\d+))");
    return std::regex_search(out, match, pattern) ? std::stoi(match[1]) : -1;
  };
  facts.x = number("Absolute upper-left X");
  facts.y = number("Absolute upper-left Y");
  facts.width = number("Width");
  facts.height = number("Height");
  std::smatch match;
  if (std::regex_search(out, match, std::regex(R"(Map State:\s+(\w+))"))) facts.map_state = match[1];
  return facts;
}

std::string xprop(std::uint32_t window, const char* property) {
  return run_shell(fmt::format("xprop -id {} {}", window, property)).out;
}

class DesktopWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvar::testing::gtk_ready()) GTEST_SKIP() << "no display";
  }

  bool title_is(std::string_view label, std::string_view title) {
    WebKitWebView* view = m_windows.view(label);
    const char* now = view == nullptr ? nullptr : webkit_web_view_get_title(view);
    return now != nullptr && now == title && !webkit_web_view_is_loading(view);
  }

  PageServer m_server;
  DesktopWindows m_windows;
};

TEST_F(DesktopWindowsTest, MainOpensAtItsSizeWithItsMinimumAndShowsItsPage) {
  ASSERT_TRUE(m_windows.create(host::kMainWindowConfig, m_server.address("/main"), "abc").has_value());
  ASSERT_TRUE(turn_until([&] { return title_is("main", "/main abc"); }));
  const auto window = m_windows.x_window("main");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsViewable"; }));

  const WindowFacts facts = xwininfo(*window);
  EXPECT_EQ(facts.width, 1200);
  EXPECT_EQ(facts.height, 820);
  EXPECT_NE(xprop(*window, "WM_NORMAL_HINTS").find("program specified minimum size: 360 by 560"),
            std::string::npos);
  EXPECT_NE(xprop(*window, "WM_NAME").find("\"Tolvar Agent\""), std::string::npos);

  // A second window of the same label is refused.
  EXPECT_FALSE(m_windows.create(host::kMainWindowConfig, m_server.address("/main"), "x").has_value());

  if (const char* shot = std::getenv("TOLVAR_DESKTOP_SCREENSHOT")) {
    // A look for people, not a check: give the view a moment to paint before the picture.
    bool painted = false;
    g_timeout_add_seconds(
        3,
        +[](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &painted);
    turn_until([&] { return painted; });
    run_shell(fmt::format("import -window root '{}'", shot));
  }
}

// Before the drag test: about ten seconds after a page's first message WebKit lets go of the script
// context it delivered it in, and in a sanitized build that teardown calls into this program's own
// copy of a shared_ptr function, whose type check cannot see JavaScriptCore's types (a false report).
TEST_F(DesktopWindowsTest, TheTokenReachesOnlyThePagesOfItsOriginAndNoAddressOrDiskHoldsIt) {
  ASSERT_TRUE(m_windows.create(host::kMainWindowConfig, m_server.address("/main"), "s3cret").has_value());
  ASSERT_TRUE(m_windows.create(host::kHudWindowConfig, m_server.address("/hud"), "other").has_value());
  ASSERT_TRUE(turn_until([&] { return title_is("main", "/main s3cret") && title_is("hud", "/hud other"); }));
  WebKitWebView* view = m_windows.view("main");
  EXPECT_EQ(webkit_web_view_get_uri(view), m_server.address("/main"));
  EXPECT_TRUE(webkit_web_context_is_ephemeral(webkit_web_view_get_context(view)));
  EXPECT_EQ(webkit_web_view_get_context(view), webkit_web_view_get_context(m_windows.view("hud")));

  webkit_web_view_load_uri(view, m_server.elsewhere("/main").c_str());
  ASSERT_TRUE(turn_until([&] { return title_is("main", "/main null"); }));
}

// The stop buttons' route that no other program can keep busy: the page's message reaches the handler
// with the window's label, and the page learns the outcome, a failure with its text. A page of another
// origin is refused without reaching the handler.
TEST_F(DesktopWindowsTest, APagesEmergencyStopReachesTheProgramAndThePageLearnsTheOutcome) {
  std::vector<std::string> stops;
  std::expected<void, std::string> outcome;
  m_windows.on_stop([&](std::string_view label) {
    stops.emplace_back(label);
    return outcome;
  });
  ASSERT_TRUE(m_windows.create(host::kHudWindowConfig, m_server.address("/hud"), "e").has_value());
  ASSERT_TRUE(turn_until([&] { return title_is("hud", "/hud e"); }));
  WebKitWebView* view = m_windows.view("hud");
  const auto stop = [&] {
    webkit_web_view_evaluate_javascript(
        view,
        "window.webkit.messageHandlers.tolvarWindow.postMessage('estop').then("
        "  (value) => { document.title = 'stopped ' + value; },"
        "  (error) => { document.title = 'failed: ' + (error instanceof Error ? error.message : error); })",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };

  stop();
  ASSERT_TRUE(turn_until([&] { return title_is("hud", "stopped null"); }));
  EXPECT_EQ(stops, std::vector<std::string>{"hud"});

  outcome = std::unexpected(std::string("estop: lock poisoned"));
  stop();
  ASSERT_TRUE(turn_until([&] { return title_is("hud", "failed: estop: lock poisoned"); }));
  EXPECT_EQ(stops.size(), 2u);

  webkit_web_view_load_uri(view, m_server.elsewhere("/hud").c_str());
  ASSERT_TRUE(turn_until([&] { return title_is("hud", "/hud null"); }));
  stop();
  ASSERT_TRUE(turn_until([&] {
    return title_is("hud", "failed: the emergency stop is taken only from the program's own pages");
  }));
  EXPECT_EQ(stops.size(), 2u);
}

// The E-STOP pressed while the page's scripts are busy (a long chat scrolled under a turning wheel): the
// window takes the press as a stop at once, and the page, once free, never sees it: a late click would be
// a resume of the stop it learns of meanwhile. Other presses stay the page's. A stop that fails leaves
// the press to the page, whose own stop then says why.
TEST_F(DesktopWindowsTest, APressOnTheStopButtonIsAStopWhileThePageIsBusyAndNeverReachesIt) {
  std::vector<std::string> stops;
  std::expected<void, std::string> outcome;
  m_windows.on_stop([&](std::string_view label) {
    stops.emplace_back(label);
    return outcome;
  });
  ASSERT_TRUE(m_windows.create(host::kMainWindowConfig, m_server.address("/stop"), "s").has_value());
  ASSERT_TRUE(turn_until([&] { return title_is("main", "placed"); }));
  const auto window = m_windows.x_window("main");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsViewable"; }));
  const WindowFacts at = xwininfo(*window);
  const auto click = [&](int x, int y) {
    ASSERT_EQ(run_shell(fmt::format("xdotool mousemove --sync {} {} click 1", at.x + x, at.y + y)).exit_code,
              0);
  };

  webkit_web_view_evaluate_javascript(m_windows.view("main"), "busy()", -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  // The page's scripts hold their thread, asking the server again and again: a title it sets now would
  // not reach the window before they are done.
  ASSERT_TRUE(turn_until([&] { return m_server.busy_asks() > 0; }));
  click(200, 90);
  ASSERT_TRUE(turn_until([&] { return !stops.empty(); })) << "the press was not taken as a stop";
  EXPECT_TRUE(title_is("main", "placed")) << "the stop waited for the page";
  EXPECT_EQ(stops, std::vector<std::string>{"main"});

  m_server.set_free(true);
  ASSERT_TRUE(turn_until([&] { return title_is("main", "free"); }));
  // Presses reach the page in order: had the stop's press reached it, this one would be its second.
  click(500, 300);
  ASSERT_TRUE(turn_until([&] { return title_is("main", "pressed 1 at 500"); }));

  outcome = std::unexpected(std::string("estop: lock poisoned"));
  // Elsewhere on the button than the first press, which no double click could join.
  click(120, 60);
  ASSERT_TRUE(turn_until([&] { return title_is("main", "clicked 1"); }));
  EXPECT_EQ(stops.size(), 2u);
}

TEST_F(DesktopWindowsTest, HudStartsHiddenInTheTopRightAndIsShownAndHiddenFromAnyThread) {
  ASSERT_TRUE(m_windows.create(host::kHudWindowConfig, m_server.address("/hud"), "h").has_value());
  ASSERT_TRUE(turn_until([&] { return title_is("hud", "/hud h"); }));
  const auto window = m_windows.x_window("hud");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(xwininfo(*window).map_state, "IsUnMapped");

  std::thread([&] { m_windows.show("hud"); }).join();
  ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsViewable"; }));
  GdkRectangle monitor{};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  gdk_monitor_get_geometry(primary != nullptr ? primary : gdk_display_get_monitor(display, 0), &monitor);
  const WindowFacts facts = xwininfo(*window);
  EXPECT_EQ(facts.width, 320);
  EXPECT_EQ(facts.height, 64);
  EXPECT_EQ(facts.x, monitor.x + monitor.width - 320 - 16);
  EXPECT_EQ(facts.y, monitor.y + 16);
  const std::string state = xprop(*window, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(xprop(*window, "_MOTIF_WM_HINTS").find("0x2, 0x0, 0x0"), std::string::npos)
      << "the HUD asks for no decorations";

  std::thread([&] { m_windows.hide("hud"); }).join();
  ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsUnMapped"; }));
}

TEST_F(DesktopWindowsTest, TheHudIsDraggedByItsMarkedStrip) {
  ASSERT_TRUE(m_windows.create(host::kHudWindowConfig, m_server.address("/hud"), "t").has_value());
  ASSERT_TRUE(turn_until([&] { return title_is("hud", "/hud t"); }));
  const auto window = m_windows.x_window("hud");
  ASSERT_TRUE(window.has_value());
  m_windows.show("hud");
  ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsViewable"; }));
  const WindowFacts before = xwininfo(*window);

  // The page's text line is marked as a drag region: press there, move, release.
  const int grab_x = before.x + 20;
  const int grab_y = before.y + 12;
  ASSERT_EQ(run_shell(fmt::format("xdotool mousemove {} {} mousedown 1", grab_x, grab_y)).exit_code, 0);
  // The display is shared with other tests: the button goes up however this test ends.
  const std::unique_ptr<void, void (*)(void*)> release_button(reinterpret_cast<void*>(1),
                                                              [](void*) { run_shell("xdotool mouseup 1"); });
  // The press goes through the page, which asks for the drag; with no window manager GTK moves the
  // window itself, holding the pointer while it does.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  ASSERT_TRUE(turn_until([&] { return gdk_display_device_is_grabbed(gdk_display_get_default(), pointer); }))
      << "no drag started";
  ASSERT_EQ(run_shell(fmt::format("xdotool mousemove {} {}", grab_x - 200, grab_y + 100)).exit_code, 0);
  const bool moved = turn_until([&] {
    const WindowFacts now = xwininfo(*window);
    return now.x == before.x - 200 && now.y == before.y + 100;
  });
  EXPECT_TRUE(moved) << "the HUD is at " << xwininfo(*window).x << "," << xwininfo(*window).y;
}

TEST_F(DesktopWindowsTest, AClosedWindowRunsItsHandlerAndLaterRequestsFindNothing) {
  ASSERT_TRUE(m_windows.create(host::kMainWindowConfig, m_server.address("/main"), "x").has_value());
  int closed = 0;
  m_windows.on_closed("main", [&] { ++closed; });
  gtk_widget_destroy(GTK_WIDGET(m_windows.window("main")));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(m_windows.window("main"), nullptr);
  EXPECT_FALSE(m_windows.x_window("main").has_value());
  m_windows.show("main");
  m_windows.show("never-made");
  turn_until([] { return g_main_context_iteration(nullptr, FALSE) == FALSE; });
  EXPECT_EQ(closed, 1);
}

// With a tray to bring it back from, closing the main window only hides it: the same window with the
// same page (here, a title the page was given after it loaded) comes back on show().
TEST_F(DesktopWindowsTest, AKeptWindowIsHiddenWhenClosedAndComesBackWithItsPage) {
  m_windows.keep_when_closed("main");
  ASSERT_TRUE(m_windows.create(host::kMainWindowConfig, m_server.address("/main"), "k").has_value());
  ASSERT_TRUE(turn_until([&] { return title_is("main", "/main k"); }));
  int closed = 0;
  m_windows.on_closed("main", [&] { ++closed; });
  webkit_web_view_evaluate_javascript(m_windows.view("main"), "document.title = 'state kept'", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(turn_until([&] { return title_is("main", "state kept"); }));
  const auto window = m_windows.x_window("main");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsViewable"; }));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // What a click on the window's close button asks for.
    gtk_window_close(m_windows.window("main"));
    ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsUnMapped"; }));
    EXPECT_EQ(closed, 0);
    m_windows.show("main");
    ASSERT_TRUE(turn_until([&] { return xwininfo(*window).map_state == "IsViewable"; }));
    EXPECT_EQ(m_windows.x_window("main"), window);
    EXPECT_TRUE(title_is("main", "state kept"));
  }
}

}  // namespace
}  // namespace tolvar::app::desktop
