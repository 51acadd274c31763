#pragma once
// The system-wide emergency-stop hotkey: registering a shortcut text (read by parse_shortcut,
// app/shortcut/shortcut.h) as the one shortcut of the application.

#include <expected>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/shortcut/shortcut.h"

namespace tolvar::app {

/// Unregisters every shortcut of the application, then registers what parse_shortcut reads. On success
/// `registered_hotkey` holds the text as given; when the registration fails it holds none and the result
/// is "could not register {}: {}". A text that does not parse fails with parse_shortcut's text and
/// leaves `registered_hotkey` as it was. At most one emergency-stop hotkey is active afterwards.
[[nodiscard]] std::expected<void, std::string> register_estop_shortcut(AppState& state,
                                                                       std::string_view text);

}  // namespace tolvar::app
