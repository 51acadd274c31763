#pragma once
// DesktopBackend: the only way in which the computer tool reaches the screen, the mouse and the keyboard.
//
// One object serves the whole application (see DesktopHandle) and may be called from any thread, several
// calls at once. Every operation but describe_backend may block, so callers run them on the blocking
// pool. Coordinates are physical pixels of the virtual desktop. Failures are plain texts that end up
// in the tool's result for the model.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "computer-use/keys.h"
#include "computer-use/mouse.h"
#include "computer-use/rgba_image.h"
#include "records/app_windows.h"
#include "records/computer_info.h"

namespace tolvar::computer_use {

/// A captured monitor: RGBA pixels, rows from top to bottom without padding.
using CapturedImage = RgbaImage;

/// One listed top-level window.
struct WindowInfo {
  std::string title{};
  /// The owning program's display name.
  std::string app_name{};
  /// The window's frame bounds.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  /// It is the foreground window.
  bool foreground = false;
  /// Whether input to the foreground window would be refused for lack of rights; set for the foreground
  /// window only, and none when that cannot be decided.
  std::optional<bool> elevated{};
  /// The window belongs to this program (its main window, the HUD). The agent never aims input at
  /// these: a point on one of them is refused.
  bool own = false;

  bool operator==(const WindowInfo&) const = default;
};

/// The title of the HUD window, the user's control panel, which the agent must never click.
using records::kHudWindowTitle;

/// Whether an input event puts a key or button down or lets it up.
enum class Press : std::uint8_t { Down, Up };

/// A physical cursor position.
using CursorPos = std::pair<std::int32_t, std::int32_t>;

/// How much of a text the keyboard can type unchanged now; see DesktopBackend::prepare_typing.
struct TypingRoom {
  /// Characters (Unicode scalar values) from the start of the text that type_text may type.
  std::size_t typeable = 0;
  /// Why no more of the text can be typed; empty when `typeable` covers all of it.
  std::string shortfall{};
  /// Asking again after this long would make more of the text typeable; zero when it would not.
  std::chrono::milliseconds retry_after{0};

  bool operator==(const TypingRoom&) const = default;
};

/// Whether the window a text went to has read what was typed of it; see DesktopBackend::typing_read.
struct TypingRead {
  /// Asking again after this long may find more of it read; zero when there is nothing to wait for: the
  /// window has read it all, or cannot show how far it has read, or will not read for now.
  std::chrono::milliseconds retry_after{0};

  bool operator==(const TypingRead&) const = default;
};

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  /// What the session supports and notes for the user and the model. Reads fixed facts; never blocks,
  /// so it may be called directly from any thread.
  [[nodiscard]] virtual records::ComputerInfo describe_backend() = 0;

  /// The monitors, primary first, then by x, then by y; `index` is the position in this list. May be
  /// empty. Fails with "cannot list monitors: {}".
  [[nodiscard]] virtual std::expected<std::vector<records::MonitorInfo>, std::string> list_monitors() = 0;

  /// Captures the whole area of `monitor`, one of an earlier list_monitors. The image normally has the
  /// size of the monitor's rectangle. Fails with "monitor {} "{}" is no longer connected" when no
  /// listed monitor has both its index and its name any more, or with "screen capture failed: {}".
  [[nodiscard]] virtual std::expected<CapturedImage, std::string> capture_monitor(
      const records::MonitorInfo& monitor) = 0;

  // The input operations below fail with the session's reason when it cannot take input, or with the
  // input service's text. A failure rolls nothing back: a press that reached the system stays.

  /// The cursor's physical position.
  [[nodiscard]] virtual std::expected<CursorPos, std::string> get_cursor() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> move_cursor(std::int32_t x, std::int32_t y) = 0;
  /// Presses (Press::Down) or releases (Press::Up) the button; a successful press is remembered until
  /// its release.
  [[nodiscard]] virtual std::expected<void, std::string> mouse_button(MouseButton button, Press press) = 0;
  /// One wheel event of `clicks` notches.
  [[nodiscard]] virtual std::expected<void, std::string> scroll_wheel(ScrollDirection direction,
                                                                      std::int32_t clicks) = 0;
  /// Presses (Press::Down) or releases (Press::Up) the key; a successful press is remembered until its
  /// release.
  [[nodiscard]] virtual std::expected<void, std::string> key_event(const Key& key, Press press) = 0;
  /// Readies the keyboard for `text`, which the type_text calls that follow type in parts, in order:
  /// whatever the text needs written is written now, before its first key, and stays as it is until
  /// the last part has been typed, so that no character changes on its way to a program that reads
  /// behind. Tells how much of the text can be typed so (a backend that needs nothing of the kind:
  /// all of it). A program that reads its keyboard map when it meets its first key finds every
  /// character of the text there.
  [[nodiscard]] virtual std::expected<TypingRoom, std::string> prepare_typing(const std::string& text);
  /// Types the text as it is, all of it or, when it fails, none of it (a failure of the display
  /// connection halfway aside). A part of a text readied with prepare_typing goes to the window that
  /// had the input focus when the text was readied, or nowhere: once the focus has moved to another
  /// window, the call fails, saying so and how much of the text went. The same holds for a tap of Tab
  /// or Enter between the parts (key_event).
  [[nodiscard]] virtual std::expected<void, std::string> type_text(const std::string& text) = 0;
  /// After parts of a text readied with prepare_typing went out: whether the window they went to has read
  /// them. A window reads a key with the keyboard map in force when it reads it: when another program
  /// changed the map while the window had keys of the text still to read, fails, saying how far it had
  /// read and how many characters after them it may read as other characters. A backend whose keys are
  /// read as they were typed: nothing to wait for.
  [[nodiscard]] virtual std::expected<TypingRead, std::string> typing_read();
  /// Releases every remembered key (latest press first), then Ctrl, Shift, Alt and Super whether held or
  /// not, then every remembered button (in press order); forgets them all, also when it fails. Called by
  /// the emergency stop directly on its own thread.
  [[nodiscard]] virtual std::expected<void, std::string> release_all() = 0;

  /// The visible top-level windows, front to back, minimised ones left out and the program's own
  /// windows included and marked `own`; empty when they cannot be listed. Never fails.
  [[nodiscard]] virtual std::vector<WindowInfo> list_windows() = 0;
  /// The listed window that is in the foreground; none when it is minimised or not listed.
  [[nodiscard]] virtual std::optional<WindowInfo> foreground_window() = 0;
};

}  // namespace tolvar::computer_use
