#pragma once
// The system-wide emergency-stop hotkey: the X11 key grab on the root window of a shortcut as
// parse_shortcut reads it (app/shortcut/shortcut.h).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shortcut/shortcut.h"

namespace tolvar::app::desktop {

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

  /// Grabs `shortcut` besides any grabbed before. Fails when another program holds those keys ("another
  /// program holds these keys") or the key is not on the keyboard ("no key on the keyboard makes `{}`");
  /// nothing stays grabbed for it then.
  [[nodiscard]] std::expected<void, std::string> grab(const Shortcut& shortcut);
  /// Releases every grab.
  void release_all();

  struct Impl;

 private:
  explicit HotkeyGrab(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

/// The hotkey service as the application shell asks for it, from any thread: the work is handed to the
/// GTK main loop and waited for (run directly when called on the main thread).
/// Holds the grab; the handler runs on the main thread for each press. A caller on another thread
/// waits for the main loop, which must be running and must not itself be waiting for that caller.
class HotkeyService {
 public:
  /// On the main thread. Fails like HotkeyGrab::open.
  [[nodiscard]] static std::expected<std::unique_ptr<HotkeyService>, std::string> open(
      std::function<void()> on_press);
  /// On the main thread; releases every grab.
  ~HotkeyService();

  /// Grabs `shortcut` besides the ones held; fails with HotkeyGrab::grab's reason.
  [[nodiscard]] std::expected<void, std::string> register_shortcut(const Shortcut& shortcut);
  /// Releases every grab.
  void unregister_all();

 private:
  explicit HotkeyService(std::unique_ptr<HotkeyGrab> grab) : m_grab(std::move(grab)) {}

  std::unique_ptr<HotkeyGrab> m_grab;
};

}  // namespace tolvar::app::desktop
