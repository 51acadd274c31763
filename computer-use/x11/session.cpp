/*
 * Decides from the operating system's name and three environment variables which kind of desktop
 * session this is, and words what follows from it. The environment is read into plain optional
 * strings first, so that classify_session works on its arguments alone. The resulting session,
 * together with a flag for DISPLAY, then selects the reason why input is refused and the
 * description with its support levels and notes. Nothing is kept between calls.
 */
#include "computer-use/x11/session.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace tolvar::computer_use::x11 {
namespace {

using records::SessionPlatform;
using records::SupportLevel;

// A variable that is set but empty comes back as an empty string, not as none; the callers that
// need content test for it with present_and_not_blank. The value is copied, since the
// environment's own storage can change later.
std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool present_and_not_blank(const std::optional<std::string>& value) {
  return value && !base::text::trim_white_space(*value).empty();
}

constexpr std::string_view kWaylandNoDisplay =
    "Computer control is unavailable on this Wayland session: there is no XWayland DISPLAY and the "
    "RemoteDesktop portal backend is not in this build. Log in with \"Ubuntu on Xorg\" for full computer "
    "use.";

// The order matters: describe_session leaves out the entry at position 1 when DISPLAY is set, so a
// note put in before it would be dropped in its place.
constexpr std::string_view kWaylandNotes[] = {
    "Wayland session: screenshots use the xdg-desktop-portal Screenshot API. GNOME may ask for permission, "
    "and each capture takes a few hundred milliseconds.",
    "No XWayland DISPLAY is available, so clicks and typing are disabled.",
    "Input on Wayland is sent through XWayland (XTest), so clicks and typing reach only X11/XWayland apps; "
    "native Wayland windows ignore them. The RemoteDesktop portal (libei) backend is planned for a later "
    "version.",
    "For full computer use, log out, pick \"Ubuntu on Xorg\" with the gear icon on the login screen (where "
    "that session exists), and log in again.",
    "Advanced, not shipped: ydotool with a uinput udev rule can drive native Wayland apps.",
};

}  // namespace

SessionEnvironment read_session_environment() {
  return {.xdg_session_type = read_variable("XDG_SESSION_TYPE"),
          .wayland_display = read_variable("WAYLAND_DISPLAY"),
          .display = read_variable("DISPLAY")};
}

SessionPlatform classify_session(std::string_view os, const SessionEnvironment& env) {
  if (os == "macos") return SessionPlatform::MacOs;
  if (os == "windows") return SessionPlatform::Windows;
  if (os == "android") return SessionPlatform::Android;
  // Any other name, such as "linux", is decided by the environment. The session type settles it
  // only in the two cases below; "tty", or "x11" with a blank DISPLAY, goes on to the display
  // variables.
  if (env.xdg_session_type) {
    const std::string kind = base::text::to_lower_ascii(*env.xdg_session_type);
    if (kind == "x11" && present_and_not_blank(env.display)) return SessionPlatform::X11;
    if (kind == "wayland") return SessionPlatform::Wayland;
  }
  // Wayland comes first because a Wayland session with XWayland sets both variables; asked the
  // other way round, it would pass for X11.
  if (present_and_not_blank(env.wayland_display)) return SessionPlatform::Wayland;
  if (present_and_not_blank(env.display)) return SessionPlatform::X11;
  return SessionPlatform::Headless;
}

SessionPlatform detect_session() {
  return classify_session("linux", read_session_environment());
}

std::optional<std::string> unavailable_reason(SessionPlatform session, bool display_set) {
  switch (session) {
    case SessionPlatform::Windows:
    case SessionPlatform::X11:
      return std::nullopt;
    case SessionPlatform::Wayland:
      // The flag counts here only. X11 is never refused and Headless always is, whatever the flag
      // says.
      if (display_set) return std::nullopt;
      return std::string(kWaylandNoDisplay);
    case SessionPlatform::Headless:
      return "No display server is reachable (DISPLAY and WAYLAND_DISPLAY are unset).";
    case SessionPlatform::MacOs:
    case SessionPlatform::Android:
      break;
  }
  // Reached by MacOs and Android, whose names go into the text as session_display_name spells
  // them.
  return fmt::format("Computer control is not supported on {} in this build.", session_display_name(session));
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view session_display_name(SessionPlatform session) {
  switch (session) {
    case SessionPlatform::Windows:
      return "Windows";
    case SessionPlatform::X11:
      return "X11";
    case SessionPlatform::Wayland:
      return "Wayland";
    case SessionPlatform::MacOs:
      return "MacOs";
    case SessionPlatform::Android:
      return "Android";
    case SessionPlatform::Headless:
      break;
  }
  return "Headless";
}

records::ComputerInfo describe_session(SessionPlatform session, bool display_set) {
  switch (session) {
    case SessionPlatform::Windows:
      // Never built here, but the description stays whole for every session the records know.
      return {.session = session,
              .backend =
                  "Windows: screen capture service, input synthesis through SendInput, per-monitor "
                  "DPI aware",
              .screenshot = SupportLevel::Full,
              .input = SupportLevel::Full,
              .takeover_guard = true,
              .notes = {"Elevated (administrator) windows, UAC prompts and the lock screen cannot be "
                        "controlled (UIPI); the agent is told when the foreground window is elevated."}};
    case SessionPlatform::X11:
      return {.session = session,
              .backend = "X11: capture through XCB/RandR (MIT-SHM, GetImage fallback), input through XTest",
              .screenshot = SupportLevel::Full,
              .input = SupportLevel::Full,
              .takeover_guard = true,
              .notes = {}};
    case SessionPlatform::Wayland: {
      // Screenshots are Partial with or without DISPLAY, as they go through the portal; input
      // depends on XWayland and drops to NoSupport without it.
      records::ComputerInfo info{
          .session = session,
          .backend = "Wayland: xdg-desktop-portal screenshots; XWayland input fallback",
          .screenshot = SupportLevel::Partial,
          .input = display_set ? SupportLevel::Partial : SupportLevel::NoSupport,
          .takeover_guard = false,
          .notes = {}};
      for (std::size_t i = 0; i < std::size(kWaylandNotes); ++i) {
        // Position 1 says that clicks and typing are disabled, which would contradict the Partial
        // input given above. With DISPLAY set 4 of the 5 notes remain, without it all 5.
        if (i == 1 && display_set) continue;
        info.notes.emplace_back(kWaylandNotes[i]);
      }
      return info;
    }
    case SessionPlatform::MacOs:
    case SessionPlatform::Android:
    case SessionPlatform::Headless:
      break;
  }
  records::ComputerInfo info{.session = session,
                             .backend = "none",
                             .screenshot = SupportLevel::NoSupport,
                             .input = SupportLevel::NoSupport,
                             .takeover_guard = false,
                             .notes = {}};
  // For the three sessions that get here there is always a reason, so the description ends up with
  // exactly one note, worded just as the refusal of input is.
  if (auto reason = unavailable_reason(session, display_set)) info.notes.push_back(std::move(*reason));
  return info;
}

}  // namespace tolvar::computer_use::x11
