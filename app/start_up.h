#pragma once
// What start-up does once the state is built, besides the windows (the tray and the HUD are the
// host's): the emergency-stop hotkey of the settings and the background refresh of the OpenRouter key
// information. Neither is needed for the application to run.

#include "app/app_state.h"

namespace tolvar::app {

/// Registers the settings' emergency-stop hotkey (a failure is logged as the warning "E-STOP shortcut not
/// registered: {}" and start-up goes on without one) and starts key_info_refresh_task as a task of the
/// state, which runs until the state is destroyed.
void start_services(AppState& state);

}  // namespace tolvar::app
