/*
 * Answers desktop calls from scripted state and keeps a trace of them, and paints the picture that
 * stands in for an unscripted capture. Each backend operation first passes through record(), which
 * logs a line, runs the hook and decides whether the call fails or throws; after that the
 * operation reads or changes its own state. Script, trace, held list and the clock's time share
 * one non-recursive mutex. An operation therefore has to let go of it before calling record(),
 * which takes it again. The clock sleeps by moving the shared time forward, so its waits appear in
 * the same trace as the calls.
 */
#include "testing/desktop_fake.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/text/char_boundary.h"
#include "base/text/utf8.h"
#include "computer-use/keys.h"

namespace tolvar::testing {
namespace {

using computer_use::CapturedImage;

// Quotes a Char key as UTF-8 and leaves the rest to key_label. key_event uses this text for both
// the trace line and the held entry, so a release finds its press by equal text.
std::string key_text(const computer_use::Key& key) {
  if (key.kind != computer_use::KeyKind::Char) return computer_use::key_label(key);
  std::string text = "'";
  base::text::append_utf8(text, key.character);
  return text + "'";
}

// Indexed by the numeric value of the MouseButton, so the order has to follow that enum.
constexpr const char* kButtons[] = {"left", "right", "middle"};

const char* press_text(computer_use::Press press) {
  return press == computer_use::Press::Down ? "down" : "up";
}
// Indexed by the numeric value of the ScrollDirection, so the order has to follow that enum.
constexpr const char* kDirections[] = {"up", "down", "left", "right"};

}  // namespace

// Paints the background first, then the windows over it, later ones covering earlier ones. The raw
// mt19937 output is reduced with %, because its sequence is fixed by the C++ standard while the
// results of the standard distributions may differ between libraries. Adding, removing or
// reordering a draw changes the pictures that existing seeds give.
CapturedImage test_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  // Widening to size_t before multiplying keeps large sizes from wrapping at 32 bits. A zero width
  // or height gives an empty buffer, and the loops below then paint nothing.
  CapturedImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::mt19937 rng(seed);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  };
  // A desktop background: gradients that differ per channel, so swapped channels show.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Red runs 0 to 255 across and green 0 to 255 down: at width 1920, x = 960 gives 127 and x =
      // 1919 gives 255. The max avoids dividing by zero for a side of one pixel. Blue is a
      // diagonal zigzag between 28 and 228 that repeats every 400 steps of x + y; the cast to int
      // lets the subtraction go below zero before abs.
      put(x, y, static_cast<std::uint8_t>(x * 255 / std::max<std::uint32_t>(width - 1, 1)),
          static_cast<std::uint8_t>(y * 255 / std::max<std::uint32_t>(height - 1, 1)),
          static_cast<std::uint8_t>(28 + std::abs(static_cast<int>((x + y) % 400) - 200)));
    }
  }
  // Windows: flat rectangles with a dark frame, each filled with one kind of detail.
  const std::uint32_t windows = 12;
  // An image narrower or lower than 8 pixels keeps the bare background, as 8 is the smallest
  // window side.
  for (std::uint32_t n = 0; n < windows && width >= 8 && height >= 8; ++n) {
    // At width 1920 this gives 8 to 647. On a tiny image it may exceed the image: width 8 allows
    // 9, hence the min with width or height in the lines that follow.
    const std::uint32_t w = 8 + rng() % std::max<std::uint32_t>(width / 3, 1);
    const std::uint32_t h = 8 + rng() % std::max<std::uint32_t>(height / 3, 1);
    // Picks a left edge that keeps the window inside the image. With width 8 and w 9 the min makes
    // this 8 - 8 + 1 = 1, so x0 is 0; a plain width - w would wrap around.
    const std::uint32_t x0 = rng() % std::max<std::uint32_t>(width - std::min(w, width) + 1, 1);
    const std::uint32_t y0 = rng() % std::max<std::uint32_t>(height - std::min(h, height) + 1, 1);
    const std::uint8_t shade = static_cast<std::uint8_t>(rng() % 256);
    // The four kinds take turns, so twelve windows show each kind three times.
    const std::uint32_t detail = n % 4;
    for (std::uint32_t y = y0; y < std::min(y0 + h, height); ++y) {
      for (std::uint32_t x = x0; x < std::min(x0 + w, width); ++x) {
        // The right and bottom edges are tested after clipping to the image, so a window cut off
        // there still gets its closing frame line.
        const bool frame =
            x == x0 || y == y0 || x + 1 == std::min(x0 + w, width) || y + 1 == std::min(y0 + h, height);
        if (frame) {
          put(x, y, 20, 20, 30);
          continue;
        }
        // At most one of the four cases applies, since detail is fixed per window. The generator
        // is drawn from just for specks and noise, once per inner pixel.
        std::uint8_t v = shade;
        if (detail == 0 && (x % 2 == 0)) v = static_cast<std::uint8_t>(255 - shade);  // one-pixel lines
        if (detail == 1 && ((x / 3 + y / 3) % 2 == 0)) v = 0;                         // checkerboard
        if (detail == 2 && rng() % 7 == 0) v = static_cast<std::uint8_t>(shade / 4);  // glyph specks
        if (detail == 3) v = static_cast<std::uint8_t>(rng());                        // noise
        // Derives three channels from one value: v = 200 gives 200, 55 and 164. Blue stays within
        // 64 to 191.
        put(x, y, v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2 + 64));
      }
    }
  }
  return image;
}

records::MonitorInfo monitor(std::uint64_t index, std::string name, records::ScreenRect rect, bool primary) {
  return records::MonitorInfo{
      .index = index, .name = std::move(name), .rect = rect, .scale_factor = 1, .primary = primary};
}

RecordingDesktop::RecordingDesktop()
    : m_info{.session = records::SessionPlatform::X11,
             .backend = "X11: recording fake",
             .screenshot = records::SupportLevel::Full,
             .input = records::SupportLevel::Full,
             .takeover_guard = true,
             .notes = {}},
      m_monitors(std::vector<records::MonitorInfo>{monitor(0, "fake-0", {0, 0, 1920, 1080}, true)}),
      m_cursor(computer_use::CursorPos{0, 0}) {}

void RecordingDesktop::set_info(records::ComputerInfo info) {
  std::lock_guard lock(m_mutex);
  m_info = std::move(info);
}

// An error given here is answered by list_monitors and by capture_monitor alike, without fail().
void RecordingDesktop::set_monitors(std::expected<std::vector<records::MonitorInfo>, std::string> monitors) {
  std::lock_guard lock(m_mutex);
  m_monitors = std::move(monitors);
}

// Captures are not used up: the same result is given until it is replaced. The index must also
// belong to a listed monitor, or capture_monitor reports it as disconnected before looking here.
void RecordingDesktop::set_capture(std::uint64_t index, std::expected<CapturedImage, std::string> capture) {
  std::lock_guard lock(m_mutex);
  m_captures.insert_or_assign(index, std::move(capture));
}

// A scripted error lasts until the next set_cursor or the next successful move_cursor, which
// overwrites it with a position.
void RecordingDesktop::set_cursor(std::expected<computer_use::CursorPos, std::string> cursor) {
  std::lock_guard lock(m_mutex);
  m_cursor = std::move(cursor);
}

// Replaces whatever is left of an earlier script rather than adding to it.
void RecordingDesktop::set_typing_rooms(std::vector<computer_use::TypingRoom> rooms) {
  std::lock_guard lock(m_mutex);
  m_typing_rooms.assign(rooms.begin(), rooms.end());
}

void RecordingDesktop::set_typing_reads(std::vector<computer_use::TypingRead> reads) {
  std::lock_guard lock(m_mutex);
  m_typing_reads.assign(reads.begin(), reads.end());
}

void RecordingDesktop::set_windows(std::vector<computer_use::WindowInfo> windows) {
  std::lock_guard lock(m_mutex);
  m_windows = std::move(windows);
}

// The name is matched against the operation string passed to record(), not against the trace line,
// so "mouse_button" covers presses and releases of any button.
void RecordingDesktop::fail(const std::string& operation, std::string text) {
  std::lock_guard lock(m_mutex);
  if (text.empty())
    m_failures.erase(operation);
  else
    m_failures.insert_or_assign(operation, std::move(text));
}

std::vector<std::string> RecordingDesktop::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

void RecordingDesktop::clear_calls() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

// Unlike a failure, a panic also gets out of operations that discard the result of record(), such
// as list_windows or a sleep of the clock.
void RecordingDesktop::panic(const std::string& operation, std::string text) {
  std::lock_guard lock(m_mutex);
  if (text.empty())
    m_panics.erase(operation);
  else
    m_panics.insert_or_assign(operation, std::move(text));
}

void RecordingDesktop::on_call(std::function<void(const std::string& line)> hook) {
  std::lock_guard lock(m_mutex);
  m_hook = std::move(hook);
}

std::vector<std::string> RecordingDesktop::held() const {
  std::lock_guard lock(m_mutex);
  return m_held;
}

// Logs first, so the hook already finds the line in calls(). The hook is copied and run without
// the lock, since it may call back into the fake, even to replace itself. An operation called from
// the hook is recorded too and runs the hook again, so such a hook has to end its own recursion.
std::expected<void, std::string> RecordingDesktop::record(const std::string& operation, std::string line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(line);
    hook = m_hook;
  }
  // The hook may script the fate of the very call it sees.
  if (hook) hook(line);
  std::optional<std::string> failure;
  std::optional<std::string> panic;
  {
    std::lock_guard lock(m_mutex);
    if (auto found = m_failures.find(operation); found != m_failures.end()) failure = found->second;
    if (auto found = m_panics.find(operation); found != m_panics.end()) panic = found->second;
  }
  // A panic wins when both are scripted for the operation.
  if (panic) throw std::runtime_error(*panic);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Erasing before adding keeps an entry from appearing twice: with "Ctrl" and "'a'" held, another
// Ctrl press gives "'a'", "Ctrl". Releasing something that is not held changes nothing.
void RecordingDesktop::track(const std::string& entry, computer_use::Press press) {
  std::lock_guard lock(m_mutex);
  std::erase(m_held, entry);
  if (press == computer_use::Press::Down) m_held.push_back(entry);
}

// The return type has no room for an error, so a scripted failure is dropped here.
records::ComputerInfo RecordingDesktop::describe_backend() {
  (void)record("describe_backend", "describe_backend");
  std::lock_guard lock(m_mutex);
  return m_info;
}

std::expected<std::vector<records::MonitorInfo>, std::string> RecordingDesktop::list_monitors() {
  // `failed` holds the outcome of record(), so `!failed` is true when it carries an error.
  if (auto failed = record("list_monitors", "list_monitors"); !failed) return std::unexpected(failed.error());
  std::lock_guard lock(m_mutex);
  return m_monitors;
}

std::expected<CapturedImage, std::string> RecordingDesktop::capture_monitor(
    const records::MonitorInfo& wanted) {
  if (auto failed =
          record("capture_monitor", fmt::format("capture_monitor {} \"{}\"", wanted.index, wanted.name));
      !failed)
    return std::unexpected(failed.error());
  std::lock_guard lock(m_mutex);
  // As a real backend does, the monitor is looked up afresh by index and name.
  if (!m_monitors) return std::unexpected(m_monitors.error());
  const auto& monitors = *m_monitors;
  // Both must match: once another monitor has taken index 0, a record of the old one is refused.
  const auto found = std::find_if(monitors.begin(), monitors.end(), [&](const records::MonitorInfo& m) {
    return m.index == wanted.index && m.name == wanted.name;
  });
  if (found == monitors.end())
    return std::unexpected(
        fmt::format("monitor {} \"{}\" is no longer connected", wanted.index, wanted.name));
  auto scripted = m_captures.find(wanted.index);
  if (scripted != m_captures.end()) return scripted->second;
  // The size comes from the current list, not from the caller's record. The seed index + 1 makes
  // monitors of equal size look different, and monitor 0 equals test_pattern with its default
  // seed.
  return test_pattern(found->rect.w, found->rect.h, static_cast<std::uint32_t>(found->index) + 1);
}

std::expected<computer_use::CursorPos, std::string> RecordingDesktop::get_cursor() {
  if (auto failed = record("get_cursor", "get_cursor"); !failed) return std::unexpected(failed.error());
  std::lock_guard lock(m_mutex);
  return m_cursor;
}

std::expected<void, std::string> RecordingDesktop::move_cursor(std::int32_t x, std::int32_t y) {
  if (auto failed = record("move_cursor", fmt::format("move_cursor {} {}", x, y)); !failed) return failed;
  std::lock_guard lock(m_mutex);
  // Reached only after success, so a failed move leaves the cursor where it was. Coordinates are
  // not checked against the monitors.
  m_cursor = computer_use::CursorPos{x, y};
  return {};
}

std::expected<void, std::string> RecordingDesktop::mouse_button(computer_use::MouseButton button,
                                                                computer_use::Press press) {
  const char* name = kButtons[static_cast<std::size_t>(button)];
  auto sent = record("mouse_button", fmt::format("mouse_button {} {}", name, press_text(press)));
  // A failed press is not held, and a failed release leaves the button held.
  if (sent) track(fmt::format("button {}", name), press);
  return sent;
}

std::expected<void, std::string> RecordingDesktop::scroll_wheel(computer_use::ScrollDirection direction,
                                                                std::int32_t clicks) {
  return record("scroll_wheel",
                fmt::format("scroll_wheel {} {}", kDirections[static_cast<std::size_t>(direction)], clicks));
}

std::expected<void, std::string> RecordingDesktop::key_event(const computer_use::Key& key,
                                                             computer_use::Press press) {
  auto sent = record("key_event", fmt::format("key_event {} {}", key_text(key), press_text(press)));
  if (sent) track(key_text(key), press);
  return sent;
}

std::expected<computer_use::TypingRoom, std::string> RecordingDesktop::prepare_typing(
    const std::string& text) {
  if (auto failed = record("prepare_typing", fmt::format("prepare_typing \"{}\"", text)); !failed)
    return std::unexpected(failed.error());
  std::lock_guard lock(m_mutex);
  // A call that fails in record() returns earlier and so leaves the scripted rooms for later
  // calls.
  if (m_typing_rooms.empty()) return computer_use::TypingRoom{.typeable = base::text::count_scalars(text)};
  computer_use::TypingRoom room = std::move(m_typing_rooms.front());
  m_typing_rooms.pop_front();
  return room;
}

std::expected<void, std::string> RecordingDesktop::type_text(const std::string& text) {
  return record("type_text", fmt::format("type_text \"{}\"", text));
}

std::expected<computer_use::TypingRead, std::string> RecordingDesktop::typing_read() {
  if (auto failed = record("typing_read", "typing_read"); !failed) return std::unexpected(failed.error());
  std::lock_guard lock(m_mutex);
  if (m_typing_reads.empty()) return computer_use::TypingRead{};
  computer_use::TypingRead read = m_typing_reads.front();
  m_typing_reads.pop_front();
  return read;
}

// Forgets the held entries before recording, so the hook already sees held() empty and a failure
// or panic does not bring them back.
std::expected<void, std::string> RecordingDesktop::release_all() {
  {
    std::lock_guard lock(m_mutex);
    m_held.clear();
  }
  return record("release_all", "release_all");
}

std::vector<computer_use::WindowInfo> RecordingDesktop::list_windows() {
  (void)record("list_windows", "list_windows");
  std::lock_guard lock(m_mutex);
  return m_windows;
}

std::optional<computer_use::WindowInfo> RecordingDesktop::foreground_window() {
  (void)record("foreground_window", "foreground_window");
  std::lock_guard lock(m_mutex);
  // If several windows are flagged as foreground, the first in the scripted order is given.
  const auto found = std::find_if(m_windows.begin(), m_windows.end(),
                                  [](const computer_use::WindowInfo& w) { return w.foreground; });
  if (found == m_windows.end()) return std::nullopt;
  return *found;
}

base::runtime::MonoTime RecordingDesktop::SkippingClock::now() const {
  std::lock_guard lock(m_owner.m_mutex);
  return m_owner.m_now;
}

// Never blocks: the condition variable and the lock are left untouched, so the caller's lock stays
// held, also while the hook runs. `ready` is asked once, before the sleep, and a wait that is
// ready or already stopped leaves neither a trace line nor a change of time.
std::expected<void, base::runtime::WaitError> RecordingDesktop::SkippingClock::wait_until(
    std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token token,
    base::runtime::MonoTime deadline, const std::function<bool()>& ready) {
  if (ready()) return {};
  if (token.stop_requested()) return std::unexpected(base::runtime::WaitError::Cancelled);
  std::chrono::nanoseconds slept{0};
  {
    std::lock_guard lock(m_owner.m_mutex);
    // From 100 ms to a deadline of 115 ms the trace says "sleep 15 ms". A deadline that has passed
    // gives "sleep 0 ms" and does not turn the clock back. Time moves before the line is recorded,
    // so the hook sees the new time.
    if (deadline > m_owner.m_now) {
      slept = deadline - m_owner.m_now;
      m_owner.m_now = deadline;
    }
  }
  (void)m_owner.record(
      "sleep",
      fmt::format("sleep {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(slept).count()));
  // Asked again because the hook may have requested the stop; the time has moved to the deadline
  // even so.
  if (token.stop_requested()) return std::unexpected(base::runtime::WaitError::Cancelled);
  return std::unexpected(base::runtime::WaitError::TimedOut);
}

}  // namespace tolvar::testing
