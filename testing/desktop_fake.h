#pragma once
// RecordingDesktop: a DesktopBackend for tests that answers from a script and records every call.
//
//   auto desktop = std::make_shared<RecordingDesktop>();
//   desktop->set_monitors({{monitor(0, "DP-1", {0, 0, 2560, 1440})}});
//   capture_and_encode(*desktop, settings, 0, std::nullopt);
//   EXPECT_THAT(desktop->calls(), ElementsAre("list_monitors", "capture_monitor 0 \"DP-1\""));
//
// Unscripted, it is an X11 session with full support and one primary 1920×1080 monitor "fake-0" at
// (0, 0), the cursor at (0, 0) and no windows. A monitor without a scripted capture is captured as
// test_pattern of its rectangle's size. move_cursor moves the cursor that get_cursor reports. Like a real
// backend it remembers the keys and buttons that are down (held()). Its clock() records every sleep as a
// call ("sleep 15 ms") and returns at once. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "computer-use/desktop_backend.h"
#include "records/computer_info.h"

namespace tolvar::testing {

/// A picture of `width` × `height` opaque RGBA pixels that looks like a busy screen: smooth gradients,
/// window-like rectangles with sharp edges, one-pixel lines and checkerboards, glyph-like specks and
/// noise. The same arguments give the same picture.
[[nodiscard]] computer_use::CapturedImage test_pattern(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t seed = 1);

/// A monitor record for scripts.
[[nodiscard]] records::MonitorInfo monitor(std::uint64_t index, std::string name, records::ScreenRect rect,
                                           bool primary = false);

class RecordingDesktop : public computer_use::DesktopBackend {
 public:
  RecordingDesktop();

  void set_info(records::ComputerInfo info);
  void set_monitors(std::expected<std::vector<records::MonitorInfo>, std::string> monitors);
  /// What capturing the monitor with this index gives, from now on.
  void set_capture(std::uint64_t index, std::expected<computer_use::CapturedImage, std::string> capture);
  void set_cursor(std::expected<computer_use::CursorPos, std::string> cursor);
  void set_windows(std::vector<computer_use::WindowInfo> windows);
  /// What the next prepare_typing calls give, one each in order; once they are used up, prepare_typing
  /// makes the whole text typeable.
  void set_typing_rooms(std::vector<computer_use::TypingRoom> rooms);
  /// What the next typing_read calls give, one each in order; once they are used up, typing_read finds
  /// everything read.
  void set_typing_reads(std::vector<computer_use::TypingRead> reads);
  /// Every later call of the operation named `operation` ("key_event", "capture_monitor", …) fails with
  /// `text`, after it has been recorded; an empty `text` lets it succeed again. list_windows,
  /// foreground_window and describe_backend cannot fail.
  void fail(const std::string& operation, std::string text);
  /// Every later call of `operation` throws std::runtime_error(`text`) after it has been recorded, as a
  /// backend that breaks inside; an empty `text` ends that.
  void panic(const std::string& operation, std::string text);
  /// Called with each call's line right after it was recorded, on the calling thread, outside the fake's
  /// lock (so it may call the fake), before the call looks up its scripted failure. Lets a test act at an
  /// exact point of a trace, or fail that very call.
  void on_call(std::function<void(const std::string& line)> hook);

  /// The keys and buttons down now, in press order: "Ctrl", "'a'", "button left". A successful press
  /// adds one, a successful release removes it, release_all forgets all (also when it fails).
  [[nodiscard]] std::vector<std::string> held() const;
  /// A monotonic clock whose sleeps return at once, each recorded as a call "sleep {} ms"; a sleep whose
  /// token is stopped (also by the hook of its own line) reports the stop. Lives as long as the fake.
  [[nodiscard]] base::runtime::MonotonicClock& clock() { return m_clock; }

  /// The calls so far, one line each, in order: "describe_backend", "list_monitors",
  /// "capture_monitor 0 \"DP-1\"", "get_cursor", "move_cursor 10 -20", "mouse_button left down",
  /// "scroll_wheel up 3", "key_event Ctrl down", "key_event 'a' up" (a Char key as written),
  /// "prepare_typing \"hi\"", "type_text \"hi\"", "typing_read", "release_all", "list_windows",
  /// "foreground_window", "sleep 15 ms".
  [[nodiscard]] std::vector<std::string> calls() const;
  void clear_calls();

  records::ComputerInfo describe_backend() override;
  std::expected<std::vector<records::MonitorInfo>, std::string> list_monitors() override;
  std::expected<computer_use::CapturedImage, std::string> capture_monitor(
      const records::MonitorInfo& monitor) override;
  std::expected<computer_use::CursorPos, std::string> get_cursor() override;
  std::expected<void, std::string> move_cursor(std::int32_t x, std::int32_t y) override;
  std::expected<void, std::string> mouse_button(computer_use::MouseButton button,
                                                computer_use::Press press) override;
  std::expected<void, std::string> scroll_wheel(computer_use::ScrollDirection direction,
                                                std::int32_t clicks) override;
  std::expected<void, std::string> key_event(const computer_use::Key& key,
                                             computer_use::Press press) override;
  std::expected<computer_use::TypingRoom, std::string> prepare_typing(const std::string& text) override;
  std::expected<void, std::string> type_text(const std::string& text) override;
  std::expected<computer_use::TypingRead, std::string> typing_read() override;
  std::expected<void, std::string> release_all() override;
  std::vector<computer_use::WindowInfo> list_windows() override;
  std::optional<computer_use::WindowInfo> foreground_window() override;

 private:
  class SkippingClock final : public base::runtime::MonotonicClock {
   public:
    explicit SkippingClock(RecordingDesktop& owner) : m_owner(owner) {}
    base::runtime::MonoTime now() const override;
    std::expected<void, base::runtime::WaitError> wait_until(std::condition_variable_any& cv,
                                                             std::unique_lock<std::mutex>& lock,
                                                             std::stop_token token,
                                                             base::runtime::MonoTime deadline,
                                                             const std::function<bool()>& ready) override;

   private:
    RecordingDesktop& m_owner;
  };

  // Records the call, runs the hook and answers the scripted failure of `operation`, if any (or throws
  // its scripted panic). Takes m_mutex.
  std::expected<void, std::string> record(const std::string& operation, std::string line);
  // Keeps the held list: `entry` pressed or released.
  void track(const std::string& entry, computer_use::Press press);

  mutable std::mutex m_mutex;
  records::ComputerInfo m_info;
  std::expected<std::vector<records::MonitorInfo>, std::string> m_monitors;
  std::map<std::uint64_t, std::expected<computer_use::CapturedImage, std::string>> m_captures;
  std::expected<computer_use::CursorPos, std::string> m_cursor;
  std::vector<computer_use::WindowInfo> m_windows;
  std::deque<computer_use::TypingRoom> m_typing_rooms;
  std::deque<computer_use::TypingRead> m_typing_reads;
  std::map<std::string, std::string> m_failures;
  std::map<std::string, std::string> m_panics;
  std::function<void(const std::string&)> m_hook;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_held;
  base::runtime::MonoTime m_now{};
  SkippingClock m_clock{*this};
};

}  // namespace tolvar::testing
