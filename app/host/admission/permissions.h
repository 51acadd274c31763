#pragma once
// Which window may call which command. The main window may call every command of the program; the HUD
// only the four it needs to show and steer a run (`app_info`, `emergency_stop`, `pause_run`,
// `resume_run`). A name outside the program's commands is allowed to no window.

#include <span>
#include <string>
#include <string_view>

#include "app/host/admission/window.h"

namespace tolvar::app::host {

/// Every command of the program, in the order of the front end's command wrapper.
std::span<const std::string_view> program_commands();

/// Whether a page of `window` may call `command` (compared byte for byte).
bool command_allowed(WindowLabel window, std::string_view command);

/// The refusal of a call the window may not make: "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view command);

}  // namespace tolvar::app::host
