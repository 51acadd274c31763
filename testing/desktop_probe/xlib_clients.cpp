#include "testing/desktop_probe/xlib_clients.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "base/text/utf8.h"
#include "computer-use/x11/keysyms.h"

namespace tolvar::testing::desktop_probe {

std::optional<std::string> record_keys(const RecorderOptions& options, void (*ready)(unsigned long window)) {
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  // Opened with XKB and the keyboard description loaded at once, as toolkits do, unless asked to be a
  // plain Xlib program: Xlib then loads it on the first key press, and a map change between its loading
  // and its first notice goes unseen.
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  Display* display = options.map_at_first_key
                         ? XOpenDisplay(nullptr)
                         : XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, nullptr);
  if (!display) return std::nullopt;
  if (!options.map_at_first_key) {
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    (void)XkbKeycodeToKeysym(display, static_cast<KeyCode>(min_keycode), 0, 0);
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 200, 0, 0, 0xffffff);
  XStoreName(display, window, "key recorder");
  Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  if (options.answer_pings) XSetWMProtocols(display, window, &ping, 1);
  if (options.remote) {
    static constexpr char kElsewhere[] = "elsewhere.invalid";
    XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kElsewhere), sizeof kElsewhere - 1);
  }
  XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (XWindowAttributes attributes{};;) {
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) break;
    if (std::chrono::steady_clock::now() > deadline) {
      XCloseDisplay(display);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  ready(window);

  std::string text;
  std::size_t received = 0;
  std::optional<std::size_t> count;
  if (options.count > 0) count = options.count;
  std::string line;  // of stdin, while the count is not known
  while (!count || received < *count) {
    if (!XPending(display)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0},
                     {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}};
      poll(p, count ? 1 : 2, static_cast<int>(std::min<long>(left.count(), 1000)));
      if (!count && (p[1].revents & (POLLIN | POLLHUP))) {
        char c = 0;
        if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') {
          count = static_cast<std::size_t>(std::strtoull(line.c_str(), nullptr, 10));
        } else {
          line.push_back(c);
        }
      }
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == ClientMessage && options.answer_pings &&
               event.xclient.message_type == wm_protocols &&
               static_cast<Atom>(event.xclient.data.l[0]) == ping) {
      // Everything before the ping has been handled: sent back to the root window as it came.
      event.xclient.window = DefaultRootWindow(display);
      XSendEvent(display, DefaultRootWindow(display), False,
                 SubstructureNotifyMask | SubstructureRedirectMask, &event);
      XFlush(display);
    } else if (event.type == KeyPress) {
      if (options.lag.count() > 0) {
        std::this_thread::sleep_for(options.lag);
        // A toolkit looks for further events between two: Xlib reads what has come meanwhile, and a
        // notice of a keyboard map change among it is taken in before this key is looked up.
        (void)XPending(display);
      }
      char buffer[32];
      KeySym keysym = NoSymbol;
      (void)XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
      if (auto c = computer_use::x11::keysym_char(static_cast<computer_use::x11::Keysym>(keysym))) {
        base::text::append_utf8(text, *c);
        ++received;
      }
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

std::optional<KeyboardGroups> keyboard_groups(std::optional<int> lock) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<KeyboardGroups> groups;
  if (lock) {
    XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(*lock));
    XSync(display, False);
  }
  XkbStateRec state{};
  if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
    if (XkbGetControls(display, XkbAllControlsMask, keyboard) == Success &&
        XkbGetState(display, XkbUseCoreKbd, &state) == Success)
      groups = KeyboardGroups{
          .count = keyboard->ctrls->num_groups, .effective = state.group, .locked = state.locked_group};
    XkbFreeKeyboard(keyboard, 0, True);
  }
  XCloseDisplay(display);
  return groups;
}

}  // namespace tolvar::testing::desktop_probe
