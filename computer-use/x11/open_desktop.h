#pragma once
// The desktop backend of this process, as the application opens it once at start-up.

#include <cstdint>
#include <memory>

#include "computer-use/desktop_backend.h"
#include "computer-use/x11/xtest_input.h"

namespace tolvar::computer_use::x11 {

/// Decides the session from the environment and builds its backend: X11 (and XWayland under Wayland)
/// through XCB and XTest; a headless session gets the same backend, whose operations then fail with
/// the session's reason. Connects to nothing yet, so it cannot fail.
[[nodiscard]] std::shared_ptr<DesktopBackend> open_desktop_backend();
/// The same with the typist's own options (rests of the spare keycodes' slots).
[[nodiscard]] std::shared_ptr<DesktopBackend> open_desktop_backend_with(XTestOptions input);

/// Keeps the HUD's X window (`window`, 0 for none) out of every capture of a backend made by
/// open_desktop_backend; does nothing for any other backend.
void set_hud_window(DesktopBackend& backend, std::uint32_t window);

}  // namespace tolvar::computer_use::x11
