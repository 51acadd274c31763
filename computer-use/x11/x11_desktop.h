#pragma once
// X11Desktop: the DesktopBackend of Linux. Monitors, capture and windows go through one XCB connection
// (x11_screen.h); input goes through the input service (XTest, xtest_input.h), opened on the first input
// operation and used by one operation at a time. The keys and buttons that input operations pressed are
// remembered until released, so release_all can let go of them.
//
// X11 cannot keep a window out of screen captures, so the backend is told the HUD's window and paints
// its area over in every capture.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "computer-use/desktop_backend.h"
#include "computer-use/x11/input_service.h"
#include "records/computer_info.h"

namespace tolvar::computer_use::x11 {

class XConnection;

struct X11DesktopConfig {
  /// Decided once, at opening.
  records::SessionPlatform session = records::SessionPlatform::X11;
  /// Whether the variable DISPLAY is set, read anew each time (a Wayland session takes input through
  /// XWayland only then). Unset: the process environment is read.
  std::function<bool()> display_set{};
  /// Opens the input service.
  InputOpener open_input{};
};

class X11Desktop final : public DesktopBackend {
 public:
  explicit X11Desktop(X11DesktopConfig config);
  ~X11Desktop() override;

  /// Keeps `window` (an X window id; 0 for none) out of every capture from now on: its area, frame
  /// included, is painted black wherever it is mapped. Thread-safe.
  void set_hud_window(std::uint32_t window) { m_hud_window.store(window); }

  records::ComputerInfo describe_backend() override;
  std::expected<std::vector<records::MonitorInfo>, std::string> list_monitors() override;
  std::expected<CapturedImage, std::string> capture_monitor(const records::MonitorInfo& monitor) override;
  std::expected<CursorPos, std::string> get_cursor() override;
  std::expected<void, std::string> move_cursor(std::int32_t x, std::int32_t y) override;
  std::expected<void, std::string> mouse_button(MouseButton button, Press press) override;
  std::expected<void, std::string> scroll_wheel(ScrollDirection direction, std::int32_t clicks) override;
  std::expected<void, std::string> key_event(const Key& key, Press press) override;
  std::expected<TypingRoom, std::string> prepare_typing(const std::string& text) override;
  std::expected<void, std::string> type_text(const std::string& text) override;
  std::expected<TypingRead, std::string> typing_read() override;
  std::expected<void, std::string> release_all() override;
  std::vector<WindowInfo> list_windows() override;
  std::optional<WindowInfo> foreground_window() override;

 private:
  // The session's reason not to take input, if any.
  [[nodiscard]] std::optional<std::string> unavailable() const;
  // Runs `operation` on the input service under the input lock, opening the service first when needed.
  // Errors of the operation come back as "input failed: {}".
  [[nodiscard]] std::expected<void, std::string> with_input(
      const std::function<std::expected<void, std::string>(InputService&)>& operation);
  // The same for an operation that gives a `T`.
  template <typename T, typename Operation>
  [[nodiscard]] std::expected<T, std::string> with_input_result(Operation operation) {
    T out{};
    auto result = with_input([&](InputService& input) -> std::expected<void, std::string> {
      auto got = operation(input);
      if (!got) return std::unexpected(std::move(got).error());
      out = std::move(*got);
      return {};
    });
    if (!result) return std::unexpected(std::move(result).error());
    return out;
  }
  // The input service, opened when there is none (or its connection broke); m_input_mutex must be held.
  // Fails with "cannot open the input backend: {}".
  [[nodiscard]] std::expected<InputService*, std::string> open_input_locked();
  [[nodiscard]] std::expected<std::shared_ptr<XConnection>, std::string> screen_connection();

  const records::SessionPlatform m_session;
  const std::function<bool()> m_display_set;
  const InputOpener m_open_input;

  std::mutex m_input_mutex;
  std::unique_ptr<InputService> m_input;  // guarded by m_input_mutex
  std::mutex m_held_keys_mutex;
  std::vector<Key> m_held_keys;  // in the order of their latest press
  std::mutex m_held_buttons_mutex;
  std::vector<MouseButton> m_held_buttons;
  // Guards only the opening of the shared screen connection; the connection itself is thread-safe.
  std::mutex m_screen_mutex;
  std::shared_ptr<XConnection> m_screen;
  std::atomic<std::uint32_t> m_hud_window{0};
};

}  // namespace tolvar::computer_use::x11
