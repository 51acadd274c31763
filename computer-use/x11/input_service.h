#pragma once
// The input-synthesis service under the X11 desktop backend: presses and releases of keys and mouse
// buttons, the wheel, typing and the cursor position. The backend opens it once, on the first input
// operation, and serialises every call; XTest (xtest_input.h) is the real one, tests put in their own.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "computer-use/desktop_backend.h"

namespace tolvar::computer_use::x11 {

/// Errors are the service's texts: "simulating input failed: ({})", "you tried to simulate invalid
/// input: ({})", "there were no empty keycodes that could be used", "error when mapping keycode to
/// keysym: ({})", "error when unmapping keysym: ({})". Calls come one at a time.
class InputService {
 public:
  virtual ~InputService() = default;

  [[nodiscard]] virtual std::expected<CursorPos, std::string> cursor() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> key(const Key& key, Press press) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> button(MouseButton button, Press press) = 0;
  /// `clicks` notches in `direction`; a negative count turns the other way.
  [[nodiscard]] virtual std::expected<void, std::string> wheel(ScrollDirection direction,
                                                               std::int32_t clicks) = 0;
  /// Readies the keyboard for the UTF-8 text, which `text` calls then type in parts, as
  /// DesktopBackend::prepare_typing says. A service that needs nothing of the kind: all of it.
  [[nodiscard]] virtual std::expected<TypingRoom, std::string> prepare(std::string_view text);
  /// Types the UTF-8 text as it stands, whatever modifiers are held: all of it, or when it fails none.
  [[nodiscard]] virtual std::expected<void, std::string> text(std::string_view text) = 0;
  /// Whether the window of the text readied last has read what was typed of it, as
  /// DesktopBackend::typing_read says. A service that needs nothing of the kind: nothing to wait for.
  [[nodiscard]] virtual std::expected<TypingRead, std::string> typing_read();
  /// Releases the keys that stay down on keycodes written for characters off the layout (or that could
  /// be written), unless another running typist holds them: a run killed mid-stroke leaves its key down
  /// and repeating. Keys held on purpose through `key` stay.
  [[nodiscard]] virtual std::expected<void, std::string> release_stray_keys() { return {}; }
  /// False once the service's connection is lost; the backend then opens a new one.
  [[nodiscard]] virtual bool alive() const { return true; }
};

/// Opens the service; fails with its text.
using InputOpener = std::function<std::expected<std::unique_ptr<InputService>, std::string>()>;

}  // namespace tolvar::computer_use::x11
