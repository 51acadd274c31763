/*
 * Drives an X11 desktop over two separate paths. Monitors, captures, windows and pointer moves use
 * a shared screen connection; buttons, keys, the wheel and typing go through an input service.
 * Both are opened on first use and replaced once they are no longer alive, each under its own
 * mutex. Presses that succeeded are noted in held lists, which release_all empties to let
 * everything go.
 */
#include "computer-use/x11/x11_desktop.h"

#include <cstdlib>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "computer-use/x11/session.h"
#include "computer-use/x11/x11_screen.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {
namespace {

bool display_variable_set() {
  // Only the variable's presence counts: a DISPLAY set to an empty string is reported as set.
  return std::getenv("DISPLAY") != nullptr;
}

// Removes every entry equal to `value` and, for a press, appends it: each entry is held at most once,
// in the order of its latest press.
template <typename T>
void note_press(std::mutex& mutex, std::vector<T>& held, const T& value, Press press) {
  std::lock_guard lock(mutex);
  std::erase(held, value);
  if (press == Press::Down) held.push_back(value);
}

template <typename T>
std::vector<T> take_all(std::mutex& mutex, std::vector<T>& held) {
  // Taking and emptying are one step under the lock, so a press noted meanwhile is either in the
  // returned list or kept for the next call.
  std::lock_guard lock(mutex);
  return std::exchange(held, {});
}

}  // namespace

X11Desktop::X11Desktop(X11DesktopConfig config)
    : m_session(config.session),
      m_display_set(config.display_set ? std::move(config.display_set) : display_variable_set),
      m_open_input(std::move(config.open_input)) {}

X11Desktop::~X11Desktop() = default;

std::optional<std::string> X11Desktop::unavailable() const {
  // The display check runs anew on each call, so the answer follows a change in what m_display_set
  // reports.
  return unavailable_reason(m_session, m_display_set());
}

records::ComputerInfo X11Desktop::describe_backend() {
  return describe_session(m_session, m_display_set());
}

// The caller gets its own share of the connection, so one still in use stays valid when another
// call replaces m_screen after it broke.
std::expected<std::shared_ptr<XConnection>, std::string> X11Desktop::screen_connection() {
  std::lock_guard lock(m_screen_mutex);
  // A connection whose server went away is replaced, so a restarted display is found again.
  if (!m_screen || !m_screen->alive()) {
    auto opened = XConnection::open();
    if (!opened) return std::unexpected(std::move(opened).error());
    m_screen = std::move(*opened);
  }
  return m_screen;
}

std::expected<std::vector<records::MonitorInfo>, std::string> X11Desktop::list_monitors() {
  auto x = screen_connection();
  if (!x) return std::unexpected(fmt::format("cannot list monitors: {}", x.error()));
  auto monitors = read_monitors(**x);
  if (!monitors) return std::unexpected(fmt::format("cannot list monitors: {}", monitors.error()));
  return monitors;
}

std::expected<CapturedImage, std::string> X11Desktop::capture_monitor(const records::MonitorInfo& monitor) {
  auto x = screen_connection();
  if (!x) return std::unexpected(fmt::format("cannot list monitors: {}", x.error()));
  auto monitors = read_monitors(**x);
  if (!monitors) return std::unexpected(fmt::format("cannot list monitors: {}", monitors.error()));
  // Index and name must both match the monitors as they are now. If index 1 was \"HDMI-1\" and is
  // \"DP-2\" after unplugging, nothing matches and the call fails instead of capturing the wrong
  // monitor. The rectangle also comes from this fresh reading, not from the caller's copy.
  const auto found = std::find_if(monitors->begin(), monitors->end(), [&](const records::MonitorInfo& m) {
    return m.index == monitor.index && m.name == monitor.name;
  });
  if (found == monitors->end())
    return std::unexpected(
        fmt::format("monitor {} \"{}\" is no longer connected", monitor.index, monitor.name));
  auto image = capture_root(**x, found->rect, {m_hud_window.load()});
  if (!image) return std::unexpected(fmt::format("screen capture failed: {}", image.error()));
  return image;
}

// The caller must hold m_input_mutex, and may use the returned pointer only while holding it: a
// later call can destroy the service and open another.
std::expected<InputService*, std::string> X11Desktop::open_input_locked() {
  // A service whose display connection broke is opened anew instead of failing for ever.
  if (m_input && !m_input->alive()) m_input.reset();
  if (!m_input) {
    // Without an opener in the configuration this yields an error, so the screen functions still
    // work while input reports why it cannot.
    auto opened = m_open_input ? m_open_input() : std::unexpected(std::string("no input service"));
    if (!opened) return std::unexpected(fmt::format("cannot open the input backend: {}", opened.error()));
    m_input = std::move(*opened);
  }
  return m_input.get();
}

std::expected<void, std::string> X11Desktop::with_input(
    const std::function<std::expected<void, std::string>(InputService&)>& operation) {
  if (auto reason = unavailable()) return std::unexpected(std::move(*reason));
  // Held through the operation, so input from several threads goes out one operation at a time and
  // the service cannot be replaced under it.
  std::lock_guard lock(m_input_mutex);
  auto input = open_input_locked();
  if (!input) return std::unexpected(std::move(input).error());
  auto result = operation(**input);
  if (!result) return std::unexpected(fmt::format("input failed: {}", result.error()));
  return {};
}

std::expected<CursorPos, std::string> X11Desktop::get_cursor() {
  return with_input_result<CursorPos>([](InputService& input) { return input.cursor(); });
}

// Uses the screen connection rather than the input service, so a move does not wait for an
// operation that holds the input lock, such as a long text.
std::expected<void, std::string> X11Desktop::move_cursor(std::int32_t x, std::int32_t y) {
  if (auto reason = unavailable()) return std::unexpected(std::move(*reason));
  auto connection = screen_connection();
  if (!connection) return std::unexpected(fmt::format("XWarpPointer failed ({})", connection.error()));
  XConnection& c = **connection;
  // The protocol carries 16-bit coordinates; beyond them the pointer stops at the screen's edge anyway.
  const auto clamp16 = [](std::int32_t v) {
    // Clamped before narrowing, because a plain cast would wrap: 40000 would become -25536, while
    // here it becomes 32767.
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
  };
  // With no source window the move is unconditional and the source rectangle is ignored; the root
  // as destination makes the coordinates absolute. The checked form lets the server's error be
  // fetched for this very request.
  const XError error = request_error(c.get(), xcb_warp_pointer_checked(c.get(), XCB_WINDOW_NONE, c.root(), 0,
                                                                       0, 0, 0, clamp16(x), clamp16(y)));
  if (!error) return {};
  return std::unexpected(fmt::format("XWarpPointer failed ({})", x_error_text(*error)));
}

std::expected<void, std::string> X11Desktop::mouse_button(MouseButton button, Press press) {
  auto result = with_input([&](InputService& input) { return input.button(button, press); });
  if (!result) return result;
  // Noted only after the service succeeded and the input lock is free again. A release that failed
  // leaves the button listed, so release_all tries it once more.
  note_press(m_held_buttons_mutex, m_held_buttons, button, press);
  return {};
}

std::expected<void, std::string> X11Desktop::scroll_wheel(ScrollDirection direction, std::int32_t clicks) {
  return with_input([&](InputService& input) { return input.wheel(direction, clicks); });
}

std::expected<void, std::string> X11Desktop::key_event(const Key& key, Press press) {
  auto result = with_input([&](InputService& input) { return input.key(key, press); });
  if (!result) return result;
  // Pressing Ctrl, pressing C and releasing C leaves just Ctrl in the list.
  note_press(m_held_keys_mutex, m_held_keys, key, press);
  return {};
}

std::expected<TypingRoom, std::string> X11Desktop::prepare_typing(const std::string& text) {
  return with_input_result<TypingRoom>([&](InputService& input) { return input.prepare(text); });
}

std::expected<void, std::string> X11Desktop::type_text(const std::string& text) {
  return with_input([&](InputService& input) { return input.text(text); });
}

std::expected<TypingRead, std::string> X11Desktop::typing_read() {
  return with_input_result<TypingRead>([](InputService& input) { return input.typing_read(); });
}

// Lets go of what key_event and mouse_button noted, keys in reverse order of pressing: Ctrl,
// Shift, T go up as T, Shift, Ctrl, so no key outlasts the modifiers it was pressed with.
std::expected<void, std::string> X11Desktop::release_all() {
  // Both lists are emptied before the input lock is taken, so no two backend locks are ever held.
  const std::vector<Key> keys = take_all(m_held_keys_mutex, m_held_keys);
  const std::vector<MouseButton> buttons = take_all(m_held_buttons_mutex, m_held_buttons);
  if (auto reason = unavailable()) return std::unexpected(std::move(*reason));
  std::lock_guard lock(m_input_mutex);
  auto opened = open_input_locked();
  if (!opened) return std::unexpected(std::move(opened).error());
  InputService& input = **opened;
  // Each release is tried, whatever became of the others.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    (void)input.key(*key, Press::Up);
  // The modifiers are released even when the list did not name them, since one left down would
  // change the meaning of later input.
  for (const KeyKind modifier : {KeyKind::Ctrl, KeyKind::Shift, KeyKind::Alt, KeyKind::Super})
    (void)input.key(Key{.kind = modifier}, Press::Up);
  for (const MouseButton button : buttons)
    (void)input.button(button, Press::Up);
  (void)input.release_stray_keys();
  // Success means that the service could be reached; the results of the single releases are
  // dropped.
  return {};
}

std::vector<WindowInfo> X11Desktop::list_windows() {
  auto x = screen_connection();
  // A failed connection gives an empty list, which callers cannot tell from a desktop without
  // windows.
  if (!x) return {};
  return read_windows(**x);
}

std::optional<WindowInfo> X11Desktop::foreground_window() {
  // The loop keeps the temporary list alive, and the first window marked as foreground is moved
  // out of it, which is fine as the list is discarded on return.
  for (WindowInfo& window : list_windows())
    if (window.foreground) return std::move(window);
  return std::nullopt;
}

}  // namespace tolvar::computer_use::x11
