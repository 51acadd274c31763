/*
 * Builds the X11 backend from the session detected at the call, while the input is opened later
 * through a callback that keeps its own copy of the options.
 */
#include "computer-use/x11/open_desktop.h"

#include "computer-use/x11/session.h"
#include "computer-use/x11/x11_desktop.h"
#include "computer-use/x11/xtest_input.h"

namespace tolvar::computer_use::x11 {

std::shared_ptr<DesktopBackend> open_desktop_backend() {
  return open_desktop_backend_with(XTestOptions{});
}

std::shared_ptr<DesktopBackend> open_desktop_backend_with(XTestOptions input) {
  // X11 root coordinates are physical pixels already: no DPI awareness to switch on.
  return std::make_shared<X11Desktop>(X11DesktopConfig{
      .session = detect_session(),
      .display_set = {},
      .open_input = [input] { return open_xtest_input(input); },
  });
}

void set_hud_window(DesktopBackend& backend, std::uint32_t window) {
  // The pointer form of the cast gives null for another backend, where the reference form would
  // throw.
  if (auto* desktop = dynamic_cast<X11Desktop*>(&backend)) desktop->set_hud_window(window);
}

}  // namespace tolvar::computer_use::x11
