#pragma once
// The program's two windows by name, in one place for everything that tells them apart: the label each
// is known by (window requests, the bridge's tokens and permissions) and the title it shows, by which
// the computer tool recognises the HUD among the desktop's windows.

#include <string_view>

namespace tolvar::records {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kHudWindowLabel = "hud";

inline constexpr std::string_view kMainWindowTitle = "Tolvar Agent";
/// The user's control panel, which the agent must never click.
inline constexpr std::string_view kHudWindowTitle = "Tolvar Agent HUD";

}  // namespace tolvar::records
