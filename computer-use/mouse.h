#pragma once
// The mouse values shared by the computer tool's actions and the desktop backend.

#include <cstdint>

namespace tolvar::computer_use {

enum class MouseButton : std::uint8_t { Left, Right, Middle };

/// Which way a scroll moves the content; each click is one notch of the wheel.
enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };

}  // namespace tolvar::computer_use
