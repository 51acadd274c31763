#pragma once
// Which desktop backend the computer tool drives. This is the one place where it is chosen.

#include <memory>

#include "computer-use/desktop_backend.h"

namespace tolvar::app::program {

/// The backend of this session. Until the X11 backend joins the program, a desktop that refuses every
/// action and says why, so runs without the computer tool work and the computer tool fails clearly.
[[nodiscard]] std::shared_ptr<computer_use::DesktopBackend> open_desktop_backend();

/// The backend without a desktop: screenshots and input unsupported, every action fails with `reason`.
[[nodiscard]] std::shared_ptr<computer_use::DesktopBackend> no_desktop_backend(std::string reason);

}  // namespace tolvar::app::program
