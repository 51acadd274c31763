/*
 * Picks the parts of the application state that each command group works with and packs them into
 * that group's struct. Pointers held by the state are dereferenced on the way, the one from
 * fallback() too, so they must be set before a call here.
 */
#include "app/command_services.h"

namespace tolvar::app {

ProviderSources provider_sources(AppState& state) {
  return ProviderSources{
      .settings = *state.settings, .keys = state.keys.backend, .pool = state.blocking_pool()};
}

KeyServices key_services(AppState& state) {
  return KeyServices{.keys = state.keys,
                     .pool = state.blocking_pool(),
                     .fallback = *state.settings->fallback(),
                     .key_info = state.key_info_refresh};
}

// The provider part comes from provider_sources, so the settings inside it and the settings given
// beside it are the same object.
ModelServices model_services(AppState& state) {
  return ModelServices{.providers = provider_sources(state),
                       .store = *state.store,
                       .prices = *state.prices,
                       .settings = *state.settings,
                       .clock = *state.clocks().utc};
}

RunControlServices run_control_services(AppState& state) {
  return RunControlServices{.runs = state.runs, .estop_latch = *state.estop_latch, .broker = *state.broker};
}

AppInfoSources app_info_sources(AppState& state) {
  return AppInfoSources{.data_dir = state.data_dir,
                        .keys = state.keys,
                        .prices = *state.prices,
                        .estop_latch = *state.estop_latch,
                        .hotkey = state.hotkey};
}

}  // namespace tolvar::app
