#pragma once
// The system-wide emergency-stop hotkey: the shortcut text ("Ctrl+Alt+Shift+X": modifiers first, then
// exactly one key, joined by "+") and its X11 key grab on the root window.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvar::app::desktop {

/// Modifier bits of a Hotkey.
enum HotkeyModifier : std::uint8_t {
  kHotkeyCtrl = 1,
  kHotkeyAlt = 2,
  kHotkeyShift = 4,
  kHotkeySuper = 8,
};

struct Hotkey {
  /// HotkeyModifier bits.
  std::uint8_t modifiers = 0;
  /// The X keysym of the key (for letters, the lower-case one).
  std::uint32_t keysym = 0;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

/// Reads a shortcut text, already trimmed. Names are matched without regard to case; modifiers are
/// Ctrl (Control, CmdOrCtrl, CommandOrControl), Alt (Option), Shift and Super (Meta, Cmd, Command); the
/// key is a letter, a digit, F1 to F24 or a named key (Space, Enter, Escape, Up, PageDown, Minus, …).
/// Fails with the reason: "empty shortcut", "empty part in `{}`", "no key in `{}`", "`{}` is not a
/// modifier" (more than one key), "modifier `{}` given twice", "unknown key `{}`".
[[nodiscard]] std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);

/// The key grab. Lives on the GTK main thread (GTK initialised on an X11 display); its handler runs
/// there, once for each press of the grabbed keys (releases are ignored), whatever the state of Caps
/// Lock, Num Lock and Scroll Lock.
class HotkeyGrab {
 public:
  /// Fails when the default display is not an X11 one.
  [[nodiscard]] static std::expected<std::unique_ptr<HotkeyGrab>, std::string> open(
      std::function<void()> on_press);

  HotkeyGrab(const HotkeyGrab&) = delete;
  HotkeyGrab& operator=(const HotkeyGrab&) = delete;
  /// Releases the grab.
  ~HotkeyGrab();

  /// Grabs `hotkey` besides any grabbed before. Fails when another program holds those keys ("another
  /// program holds these keys") or the key is not on the keyboard ("no key on the keyboard makes `{}`");
  /// nothing stays grabbed for it then.
  [[nodiscard]] std::expected<void, std::string> grab(const Hotkey& hotkey);
  /// Releases every grab.
  void release_all();

  struct Impl;

 private:
  explicit HotkeyGrab(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

/// The hotkey service as the application shell asks for it, by shortcut text and from any thread: the
/// work is handed to the GTK main loop and waited for (run directly when called on the main thread).
/// Holds the grab; the handler runs on the main thread for each press. A caller on another thread
/// waits for the main loop, which must be running and must not itself be waiting for that caller.
class HotkeyService {
 public:
  /// On the main thread. Fails like HotkeyGrab::open.
  [[nodiscard]] static std::expected<std::unique_ptr<HotkeyService>, std::string> open(
      std::function<void()> on_press);
  /// On the main thread; releases every grab.
  ~HotkeyService();

  /// parse_hotkey's verdict on `shortcut` (already trimmed).
  [[nodiscard]] std::expected<void, std::string> check(std::string_view shortcut) const;
  /// Grabs `shortcut` besides the ones held; fails with parse_hotkey's or HotkeyGrab::grab's reason.
  [[nodiscard]] std::expected<void, std::string> register_shortcut(std::string_view shortcut);
  /// Releases every grab.
  void unregister_all();

 private:
  explicit HotkeyService(std::unique_ptr<HotkeyGrab> grab) : m_grab(std::move(grab)) {}

  std::unique_ptr<HotkeyGrab> m_grab;
};

}  // namespace tolvar::app::desktop
