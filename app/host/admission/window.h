#pragma once
// The program's windows. Each page is loaded for one of them and acts with that window's rights.

#include <array>
#include <string_view>

namespace tolvar::app::host {

enum class WindowLabel { Main, Hud };

inline constexpr std::array kWindowLabels{WindowLabel::Main, WindowLabel::Hud};

/// The window's label as the program names it: "main" or "hud".
std::string_view window_label_text(WindowLabel window);

}  // namespace tolvar::app::host
