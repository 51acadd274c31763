/*
 * Tries once to register the stored hotkey, then spawns the key-info refresh whatever came of it;
 * the task holds `state` by reference, so it must end before `state` does.
 */
#include "app/start_up.h"

#include "app/estop_hotkey.h"
#include "app/openrouter_key_info.h"
#include "base/log.h"

namespace tolvar::app {

void start_services(AppState& state) {
  const std::string hotkey = state.settings->snapshot().estop_hotkey;
  if (auto registered = state.hotkey.register_text(hotkey); !registered)
    base::logger("app")->warn("E-STOP shortcut not registered: {}", registered.error());
  state.tasks().spawn("key-info refresh",
                      [&state](std::stop_token token) { key_info_refresh_task(state, token); });
}

}  // namespace tolvar::app
