#include "app/desktop/windows.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "app/desktop/stop_press.h"
#include "base/glib/main_loop.h"
#include "base/glib/owned.h"
#include "base/glib/signal.h"
#include "base/json/writer.h"
#include "base/log.h"

namespace tolvar::app::desktop {
namespace {

// Starts a window drag when the left button goes down on a part of the page marked as a drag region
// (buttons, fields and links inside it keep their own meaning).
constexpr std::string_view kDragScript = R"(
document.addEventListener('mousedown', (event) => {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  if (!event.target.closest('[data-drag-region]')) return;
  if (event.target.closest('button, input, select, textarea, a, [contenteditable]')) return;
  window.webkit.messageHandlers.tolvarWindow.postMessage('drag');
}, true);
)";

constexpr const char* kMessageHandler = "tolvarWindow";
// What a page posts to the handler: a drag of the window from the press just made, or the emergency stop.
constexpr std::string_view kDragMessage = "drag";
constexpr std::string_view kStopMessage = "estop";
constexpr std::string_view kStopElsewhere = "the emergency stop is taken only from the program's own pages";
constexpr std::string_view kStopNotReady =
    "the emergency stop cannot be engaged yet: the program is starting";

// The session-storage key the front end reads its token from (frontend/src/host.ts, TOKEN_KEY).
constexpr std::string_view kTokenKey = "tolvar-agent.token";

/// "http://127.0.0.1:1234" of "http://127.0.0.1:1234/index.html?hud=1".
std::string origin_of(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  const std::size_t path = address.find_first_of("/?#", scheme + 3);
  return std::string(address.substr(0, path));
}

/// A JavaScript string literal of `text` (a JSON string is one).
std::string js_string(std::string_view text) {
  std::string literal;
  base::json::append_quoted(literal, text);
  return literal;
}

/// Puts the token into the page's session storage before any script of the page runs, only on a page
/// of the bridge's origin: a window that ended up elsewhere hands nothing over.
std::string token_script(std::string_view origin, std::string_view token) {
  return fmt::format("if (location.origin === {}) sessionStorage.setItem({}, {});\n", js_string(origin),
                     js_string(kTokenKey), js_string(token));
}

}  // namespace

struct OneWindow {
  std::string label;
  /// The origin of the bridge's pages, the only ones heard.
  std::string origin;
  /// The windows' state, which owns this window.
  const DesktopWindows::State* state = nullptr;
  bool takes_focus = true;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> on_closed;
  // Closing hides the window instead of destroying it.
  bool kept = false;
  // The last button press on the view, where a drag of the window starts from.
  guint press_button = 0;
  gint press_x = 0;
  gint press_y = 0;
  guint32 press_time = 0;
  // The presses on the page's E-STOP, which the window takes as stops itself.
  std::unique_ptr<StopPresses> stop_presses;
  // The view's size when its page last placed its E-STOP.
  int placed_width = 0;
  int placed_height = 0;
};

struct DesktopWindows::State {
  std::map<std::string, std::unique_ptr<OneWindow>, std::less<>> windows;
  std::map<std::string, std::function<void()>, std::less<>> close_handlers;
  std::set<std::string, std::less<>> kept_labels;
  DesktopWindows::StopHandler stop;
  /// Shared by every view, made with the first; keeps nothing on disk.
  base::glib::ObjectPtr<WebKitWebContext> context;

  OneWindow* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

namespace {

/// Whether the view shows a page of the bridge's origin, the only one heard.
bool shows_own_page(const OneWindow& one) {
  const char* shown = webkit_web_view_get_uri(one.view);
  return shown != nullptr && origin_of(shown) == one.origin;
}

/// Engages the stop for the page of `one`: its own button, pressed on the page or by the window.
std::expected<void, std::string> stop_for_page(const OneWindow& one) {
  if (!shows_own_page(one)) return std::unexpected(std::string(kStopElsewhere));
  if (!one.state->stop) return std::unexpected(std::string(kStopNotReady));
  return one.state->stop(one.label);
}

/// A press on the page's E-STOP is a stop at once, whatever the page is busy with; any other press is
/// the page's. A stop that fails leaves the press to the page, whose own stop says why.
gboolean take_stop_press(OneWindow& one, const GdkEventButton& event) {
  const ViewPress press{.button = event.button,
                        .repeat = event.type != GDK_BUTTON_PRESS,
                        .x = event.x,
                        .y = event.y,
                        .time = event.time};
  switch (one.stop_presses->press(press, webkit_web_view_get_zoom_level(one.view))) {
    case StopPresses::Take::PassOn:
      return FALSE;
    case StopPresses::Take::Stop:
      if (const auto stopped = stop_for_page(one); !stopped) {
        base::logger("desktop")->debug("a press on the E-STOP left to the page: {}", stopped.error());
        return FALSE;
      }
      // How late the press reached the window, against the X server's clock.
      base::logger("desktop")->debug("the E-STOP pressed at {} engaged the stop", event.time);
      break;
    case StopPresses::Take::Keep:
      break;
  }
  one.stop_presses->taken(press);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* one = static_cast<OneWindow*>(data);
  if (take_stop_press(*one, *event)) return TRUE;
  one->press_button = event->button;
  one->press_x = static_cast<gint>(event->x_root);
  one->press_y = static_cast<gint>(event->y_root);
  one->press_time = event->time;
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  return static_cast<OneWindow*>(data)->stop_presses->release(event->button) ? TRUE : FALSE;
}

/// A page placing its E-STOP (see stop_press.h); a place from a page of another origin is not heard.
void place_stop(OneWindow& one, std::string_view message) {
  if (!shows_own_page(one)) return;
  auto place = parse_stop_place(message);
  if (!place) {
    base::logger("desktop")->warn("the page's E-STOP place was refused: {}", place.error());
    one.stop_presses->set_place(std::nullopt);
    return;
  }
  one.stop_presses->set_place(*place);
  GtkAllocation size{};
  gtk_widget_get_allocation(GTK_WIDGET(one.view), &size);
  one.placed_width = size.width;
  one.placed_height = size.height;
}

/// The page's layout follows the view's size: until the page places its E-STOP again, a press where it
/// stood before is the page's.
void on_view_resized(GtkWidget*, GdkRectangle* size, gpointer data) {
  auto* one = static_cast<OneWindow*>(data);
  if (size->width != one->placed_width || size->height != one->placed_height)
    one->stop_presses->set_place(std::nullopt);
}

/// A page that goes, or loads anew, takes its E-STOP with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<OneWindow*>(data)->stop_presses->set_place(std::nullopt);
}

void begin_drag(const OneWindow& one) {
  if (one.press_button == 0) return;
  gtk_window_begin_move_drag(one.window, static_cast<gint>(one.press_button), one.press_x, one.press_y,
                             one.press_time);
}

/// Engages the stop for the page of `one`, and answers the page's message with the outcome.
void stop_from_page(const OneWindow& one, JSCValue* message, WebKitScriptMessageReply* reply) {
  const std::expected<void, std::string> stopped = stop_for_page(one);
  if (!stopped) return webkit_script_message_reply_return_error_message(reply, stopped.error().c_str());
  const base::glib::ObjectPtr<JSCValue> null(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null.get());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* one = static_cast<OneWindow*>(data);
  if (!jsc_value_is_string(message)) return TRUE;
  const base::glib::Owned<char> text(jsc_value_to_string(message));
  if (text == nullptr) return TRUE;
  const std::string_view said(text.get());
  if (said == kStopMessage)
    stop_from_page(*one, message, reply);
  else if (said == kDragMessage)
    begin_drag(*one);
  else if (is_stop_place_message(said))
    place_stop(*one, said);
  // Any other message is answered with undefined.
  return TRUE;
}

enum class Visibility { Hidden, Shown };

void set_visibility(OneWindow& one, Visibility visibility) {
  if (visibility == Visibility::Hidden) {
    gtk_widget_hide(GTK_WIDGET(one.window));
  } else if (one.takes_focus) {
    gtk_widget_show(GTK_WIDGET(one.window));
    gtk_window_deiconify(one.window);
    gtk_window_present(one.window);
  } else {
    gtk_widget_show(GTK_WIDGET(one.window));
    gtk_window_deiconify(one.window);
  }
}

/// Queued on the main loop, where GTK may be called; a window closed meanwhile is not found.
void queue(const std::shared_ptr<DesktopWindows::State>& state, std::string_view label,
           Visibility visibility) {
  base::glib::post(nullptr, [state = std::weak_ptr(state), label = std::string(label), visibility] {
    const std::shared_ptr<DesktopWindows::State> alive = state.lock();
    if (OneWindow* one = alive ? alive->find(label) : nullptr) set_visibility(*one, visibility);
  });
}

void place_in_top_right(GtkWindow* window, const host::WindowConfig& config) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels
  gtk_window_move(window, area.x + area.width - config.size.width - host::kHudMargin,
                  area.y + host::kHudMargin);
}

}  // namespace

DesktopWindows::DesktopWindows() : m_state(std::make_shared<State>()) {}

DesktopWindows::~DesktopWindows() {
  // Taken out first, so the destroy handlers below find nothing to call.
  auto windows = std::move(m_state->windows);
  m_state->windows.clear();
  for (auto& [label, one] : windows)
    gtk_widget_destroy(GTK_WIDGET(one->window));
}

std::expected<void, std::string> DesktopWindows::create(const host::WindowConfig& config, std::string page,
                                                        std::string_view token) {
  if (m_state->find(config.label) != nullptr) {
    return std::unexpected(fmt::format("a window labelled {} exists", config.label));
  }
  if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));

  auto one = std::make_unique<OneWindow>();
  one->label = std::string(config.label);
  one->origin = origin_of(page);
  one->state = m_state.get();
  one->takes_focus = config.focus_at_start;

  const base::glib::ObjectPtr<WebKitUserContentManager> holder(webkit_user_content_manager_new());
  WebKitUserContentManager* content = holder.get();
  WebKitUserScript* drag =
      webkit_user_script_new(kDragScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, drag);
  webkit_user_script_unref(drag);
  const std::string hand_over = token_script(origin_of(page), token);
  WebKitUserScript* token_source =
      webkit_user_script_new(hand_over.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, token_source);
  webkit_user_script_unref(token_source);
  // With a reply: the page learns whether its emergency stop was engaged.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  if (m_state->context == nullptr) m_state->context.reset(webkit_web_context_new_ephemeral());
  one->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_state->context.get(),
                                           "user-content-manager", content, nullptr));

  one->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = one->window;
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.size.width, config.size.height);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  if (config.resizable) {
    GdkGeometry hints{};
    hints.min_width = config.minimum.width;
    hints.min_height = config.minimum.height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else {
    // A window that cannot be resized takes the size of its content: give the view the window's size.
    gtk_widget_set_size_request(GTK_WIDGET(one->view), config.size.width, config.size.height);
  }
  gtk_window_set_decorated(window, config.decorated ? TRUE : FALSE);
  gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, config.in_taskbar ? FALSE : TRUE);
  gtk_window_set_skip_pager_hint(window, config.in_taskbar ? FALSE : TRUE);
  gtk_window_set_focus_on_map(window, config.focus_at_start ? TRUE : FALSE);
  if (!config.decorated) place_in_top_right(window, config);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(one->view));

  OneWindow* raw = one.get();
  {
    gint double_click_ms = 400;
    gint double_click_px = 5;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(one->view)), "gtk-double-click-time", &double_click_ms,
                 "gtk-double-click-distance", &double_click_px, nullptr);
    one->stop_presses = std::make_unique<StopPresses>(
        static_cast<std::uint32_t>(std::max(double_click_ms, 0)), double_click_px);
  }
  // Before the view's own handlers, which hand the press to the page.
  g_signal_connect(one->view, "button-press-event", G_CALLBACK(&on_button_press), raw);
  g_signal_connect(one->view, "button-release-event", G_CALLBACK(&on_button_release), raw);
  g_signal_connect(one->view, "size-allocate", G_CALLBACK(&on_view_resized), raw);
  g_signal_connect(one->view, "load-changed", G_CALLBACK(&on_load_changed), raw);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&on_script_message), raw);
  // Closing by the user: a kept window is only hidden; any other one runs its handler and is gone, so
  // later requests find nothing.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     if (!static_cast<OneWindow*>(data)->kept) return FALSE;
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   raw);
  struct Closing {
    std::weak_ptr<State> state;
    std::string label;
  };
  base::glib::connect_owned(
      window, "destroy",
      +[](GtkWidget*, Closing* closing) {
        const std::shared_ptr<State> state = closing->state.lock();
        if (!state) return;
        const auto it = state->windows.find(closing->label);
        if (it == state->windows.end()) return;
        std::function<void()> handler = std::move(it->second->on_closed);
        state->windows.erase(it);
        if (handler) handler();
      },
      std::make_unique<Closing>(Closing{m_state, std::string(config.label)}));

  gtk_widget_show(GTK_WIDGET(one->view));
  // Realised now, hidden or not, so its X window exists for the desktop backend from the start.
  gtk_widget_realize(GTK_WIDGET(window));
  webkit_web_view_load_uri(one->view, page.c_str());
  if (const auto handler = m_state->close_handlers.find(config.label);
      handler != m_state->close_handlers.end()) {
    one->on_closed = std::move(handler->second);
    m_state->close_handlers.erase(handler);
  }
  one->kept = m_state->kept_labels.contains(config.label);
  m_state->windows.emplace(one->label, std::move(one));
  if (config.visible_at_start) gtk_widget_show(GTK_WIDGET(window));
  return {};
}

void DesktopWindows::show(std::string_view label) {
  queue(m_state, label, Visibility::Shown);
}

void DesktopWindows::hide(std::string_view label) {
  queue(m_state, label, Visibility::Hidden);
}

void DesktopWindows::on_closed(std::string_view label, std::function<void()> handler) {
  if (OneWindow* one = m_state->find(label)) {
    one->on_closed = std::move(handler);
  } else {
    m_state->close_handlers.insert_or_assign(std::string(label), std::move(handler));
  }
}

void DesktopWindows::keep_when_closed(std::string_view label) {
  m_state->kept_labels.emplace(label);
  if (OneWindow* one = m_state->find(label)) one->kept = true;
}

void DesktopWindows::on_stop(StopHandler handler) {
  m_state->stop = std::move(handler);
}

std::optional<std::uint32_t> DesktopWindows::x_window(std::string_view label) const {
  const OneWindow* one = m_state->find(label);
  if (one == nullptr) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(one->window));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return std::nullopt;
  return static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk_window));
}

GtkWindow* DesktopWindows::window(std::string_view label) const {
  const OneWindow* one = m_state->find(label);
  return one == nullptr ? nullptr : one->window;
}

WebKitWebView* DesktopWindows::view(std::string_view label) const {
  const OneWindow* one = m_state->find(label);
  return one == nullptr ? nullptr : one->view;
}

}  // namespace tolvar::app::desktop
