#pragma once
// The services each command group takes, handed out from the state: the command table wires the
// state to the bodies through these, and nothing else in a body reaches the state.
//
//   auto presence = set_api_key(key_services(state), ProviderId::OpenAI, std::move(key), token);

#include "app/app_state.h"
#include "app/key_commands.h"
#include "app/model_commands.h"
#include "app/provider_endpoint.h"
#include "app/run_control_commands.h"
#include "app/session_commands.h"

namespace tolvar::app {

/// Each refers to the state's own services, and is valid as long as the state.
[[nodiscard]] ProviderSources provider_sources(AppState& state);
[[nodiscard]] KeyServices key_services(AppState& state);
[[nodiscard]] ModelServices model_services(AppState& state);
[[nodiscard]] RunControlServices run_control_services(AppState& state);
[[nodiscard]] AppInfoSources app_info_sources(AppState& state);

}  // namespace tolvar::app
