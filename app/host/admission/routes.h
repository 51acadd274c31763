#pragma once
// The bridge's routes: POST /ipc/<command> calls a command of the program, POST /ipc/events opens the
// page's event stream, POST /ipc/alive answers the check that stream carried; every other path names one
// of the front end's files.

#include <string_view>

namespace tolvar::app::host {

inline constexpr std::string_view kIpcPrefix = "/ipc/";
/// The names after kIpcPrefix that are no command: the page's event stream, the page's answer to its
/// stream's check.
inline constexpr std::string_view kEventsRoute = "events";
inline constexpr std::string_view kAliveRoute = "alive";
/// The command that is harmless whoever sends it.
inline constexpr std::string_view kStopCommand = "emergency_stop";

}  // namespace tolvar::app::host
