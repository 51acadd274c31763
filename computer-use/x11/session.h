#pragma once
// The kind of desktop session the program runs in, decided once from the environment, and what it
// means for the desktop backend: whether input can be sent, and the description that the computer tool
// and the settings page show.

#include <optional>
#include <string>
#include <string_view>

#include "records/computer_info.h"

namespace tolvar::computer_use::x11 {

/// The environment variables that decide the session; none stands for unset (or not valid UTF-8).
struct SessionEnvironment {
  std::optional<std::string> xdg_session_type{};
  std::optional<std::string> wayland_display{};
  std::optional<std::string> display{};
};

/// Reads XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY.
[[nodiscard]] SessionEnvironment read_session_environment();

/// The session for an operating system ("linux", "windows", "macos", "android", …) and the environment:
///   1. "macos", "windows" and "android" name their own session;
///   2. else a present XDG_SESSION_TYPE decides when it is "x11" (ASCII case ignored) and DISPLAY is
///      present and not blank, or when it is "wayland";
///   3. else a non-blank WAYLAND_DISPLAY gives wayland, a non-blank DISPLAY x11, and otherwise headless.
[[nodiscard]] records::SessionPlatform classify_session(std::string_view os, const SessionEnvironment& env);

/// The session of this process (a Linux build).
[[nodiscard]] records::SessionPlatform detect_session();

/// Why input cannot be sent in `session`; none when it can. A Wayland session can send input through
/// XWayland as long as DISPLAY is set at all (`display_set`, read anew by the caller each time).
[[nodiscard]] std::optional<std::string> unavailable_reason(records::SessionPlatform session,
                                                            bool display_set);

/// The display name of a session in texts: "Windows", "X11", "Wayland", "MacOs", "Android", "Headless".
[[nodiscard]] std::string_view session_display_name(records::SessionPlatform session);

/// What the backend supports in `session`, with its notes for the user and the model; touches no
/// service. `display_set` matters for Wayland only.
[[nodiscard]] records::ComputerInfo describe_session(records::SessionPlatform session, bool display_set);

}  // namespace tolvar::computer_use::x11
