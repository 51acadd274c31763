#pragma once
// The program's windows: a GTK window with a WebKitGTK view per label, showing the bridge's page for
// that label. "main" opens at 1200x820 and cannot be made smaller than 360x560; "hud" is small,
// undecorated, always on top, out of the taskbar, created hidden in the top right corner of the primary
// monitor, and is dragged by the parts of its page marked `data-drag-region`.
//
// The window's token never appears in an address: the view loads the page's plain address and a script
// of the window puts the token into the page's session storage before the page's own scripts run. The
// web views share one ephemeral web context, which keeps nothing on disk (no cache, no storage, no
// history), so no page, reply or address of theirs lands in a file another user might read.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/host/app_config.h"

namespace tolvar::app::desktop {

class DesktopWindows {
 public:
  /// On the GTK main thread, after gtk_init.
  DesktopWindows();
  DesktopWindows(const DesktopWindows&) = delete;
  DesktopWindows& operator=(const DesktopWindows&) = delete;
  /// Destroys the windows still open; requests still queued find none. On the main thread.
  ~DesktopWindows();

  /// Creates the window `config` describes, loading `page` (the bridge's page of its label, an address
  /// without fragment) and handing that page `token` under the session-storage key
  /// "tolvar-agent.token", only while it shows a page of `page`'s origin. On the main thread. Fails
  /// when a window of that label exists or when the display has none to give.
  [[nodiscard]] std::expected<void, std::string> create(const host::WindowConfig& config, std::string page,
                                                        std::string_view token);

  /// From any thread: the request runs on the main loop. Shows the window, brings it out of the
  /// minimised state and gives it the focus; the HUD is shown without taking the focus. Nothing
  /// happens when there is no window of that label (never created, or closed).
  void show(std::string_view label);
  /// From any thread, like show().
  void hide(std::string_view label);

  /// Called on the main thread when the user closes the window `label`, before it is destroyed (for
  /// instance to quit when there is no tray to bring it back from).
  void on_closed(std::string_view label, std::function<void()> handler);
  /// Makes the user's closing of the window `label` hide it instead: the window, its page and what the
  /// page holds stay, and show() brings them back as they were. On the main thread, before or after the
  /// window is created.
  void keep_when_closed(std::string_view label);

  /// What a window's page asks of the program without the bridge: the emergency stop. The page posts
  /// "estop" to the window's script message handler ("tolvarWindow"), a route no other program of the
  /// machine can keep busy, unlike the bridge's loopback listener. `handler` runs on the main thread with
  /// the window's label, engages the stop and says whether it did; the page's message is answered with
  /// null, or rejected with the handler's error text. A page of another origin than the window's own is
  /// refused without calling `handler`. The page may also tell the window where its stopping button
  /// stands ("estop-place …", see stop_press.h): a left press there then calls `handler` before the page
  /// sees it, and is kept from the page when the stop was engaged. On the main thread, before or after
  /// the windows are created.
  using StopHandler = std::function<std::expected<void, std::string>(std::string_view label)>;
  void on_stop(StopHandler handler);

  /// The X window id of the window `label` (it exists from creation, hidden or not); for the desktop
  /// backend, which keeps the HUD out of screenshots. On the main thread.
  [[nodiscard]] std::optional<std::uint32_t> x_window(std::string_view label) const;

  /// The window and its view, for the program's own tests. Null when there is no such window.
  [[nodiscard]] GtkWindow* window(std::string_view label) const;
  [[nodiscard]] WebKitWebView* view(std::string_view label) const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace tolvar::app::desktop
