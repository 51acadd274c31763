/*
 * Turns a shortcut into X11 key grabs on the root window and calls a handler when the keys go
 * down. HotkeyGrab::grab requests the keys once per combination of lock modifiers and records the
 * shortcut in Impl::grabbed. The server then sends the key events to the root window, where
 * Impl::filter, installed by open, matches them against that list. HotkeyService runs grab and
 * release_all on the main loop, so the list needs no mutex.
 */
#include "app/desktop/hotkey.h"

#include <array>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "base/glib/main_loop.h"

namespace tolvar::app::desktop {

struct HotkeyGrab::Impl {
  GdkDisplay* display = nullptr;
  Display* xdisplay = nullptr;
  Window root = 0;
  std::function<void()> on_press;

  struct Grabbed {
    KeyCode keycode;
    unsigned int modifiers;
  };
  std::vector<Grabbed> grabbed;

  // Alt is taken as Mod1 and Super as Mod4 without asking the server's modifier map.
  // Ctrl+Alt+Shift gives 4 | 8 | 1 = 13.
  unsigned int x_modifiers(std::uint8_t bits) const {
    unsigned int mask = 0;
    if ((bits & kShortcutCtrl) != 0) mask |= ControlMask;
    if ((bits & kShortcutAlt) != 0) mask |= Mod1Mask;
    if ((bits & kShortcutShift) != 0) mask |= ShiftMask;
    if ((bits & kShortcutSuper) != 0) mask |= Mod4Mask;
    return mask;
  }

  /// The modifier bits of Num Lock and Scroll Lock as this keyboard maps them (0 when unmapped).
  unsigned int lock_mask_of(KeySym sym) const {
    const KeyCode code = XKeysymToKeycode(xdisplay, sym);
    // Unused slots in the modifier map hold keycode 0, so a search for an unmapped key would match
    // them and return modifiers it does not have.
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(xdisplay);
    unsigned int mask = 0;
    // The map has eight rows, Shift (0) to Mod5 (7), of max_keypermod keycodes each. Num Lock
    // found in row 4 gives 1 << 4 = 16, which is Mod2Mask.
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == code) mask |= 1U << mod;
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  /// Every combination of the lock modifiers, so the keys work whatever locks are on.
  std::vector<unsigned int> lock_variants() const {
    const std::array locks{static_cast<unsigned int>(LockMask), lock_mask_of(XK_Num_Lock),
                           lock_mask_of(XK_Scroll_Lock)};
    std::vector<unsigned int> variants{0};
    for (unsigned int lock : locks) {
      if (lock == 0) continue;
      // The size is read before the loop because push_back grows the vector. Caps Lock (2) and Num
      // Lock (16) turn {0} into {0, 2}, then {0, 2, 16, 18}.
      const std::size_t n = variants.size();
      for (std::size_t i = 0; i < n; ++i)
        variants.push_back(variants[i] | lock);
    }
    return variants;
  }

  void ungrab(const Grabbed& g) {
    for (unsigned int variant : lock_variants()) {
      XUngrabKey(xdisplay, g.keycode, g.modifiers | variant, root);
    }
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    if (key.root != self->root || key.window != self->root) return GDK_FILTER_CONTINUE;
    const unsigned int wanted = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
    for (const Grabbed& g : self->grabbed) {
      // Masking drops the lock bits: Ctrl+Alt+Shift with Num Lock on arrives as state 29 and
      // becomes 13, the stored value.
      if (key.keycode != g.keycode || (key.state & wanted) != g.modifiers) continue;
      // A release of the grabbed keys is removed too, without a call, so GDK handles neither half
      // of the keystroke.
      if (event->type == KeyPress && self->on_press) self->on_press();
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
};

std::expected<std::unique_ptr<HotkeyGrab>, std::string> HotkeyGrab::open(std::function<void()> on_press) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return std::unexpected(std::string("no X11 display"));
  }
  // The filter keeps a raw pointer to this Impl, which stays at its heap address while the
  // unique_ptr moves into the HotkeyGrab.
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->xdisplay = GDK_DISPLAY_XDISPLAY(display);
  impl->root = DefaultRootWindow(impl->xdisplay);
  impl->on_press = std::move(on_press);
  // GDK does not select key events on the root window; a grab delivers them there all the same.
  gdk_window_add_filter(nullptr, &Impl::filter, impl.get());
  return std::unique_ptr<HotkeyGrab>(new HotkeyGrab(std::move(impl)));
}

HotkeyGrab::HotkeyGrab(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HotkeyGrab::~HotkeyGrab() {
  release_all();
  // GDK finds a filter by function and data together, so both must equal those given in open. This
  // must happen before m_impl is freed.
  gdk_window_remove_filter(nullptr, &Impl::filter, m_impl.get());
}

std::expected<void, std::string> HotkeyGrab::grab(const Shortcut& shortcut) {
  Impl& impl = *m_impl;
  const KeyCode keycode = XKeysymToKeycode(impl.xdisplay, shortcut.keysym);
  if (keycode == 0) {
    const char* name = XKeysymToString(shortcut.keysym);
    return std::unexpected(fmt::format("no key on the keyboard makes `{}`", name != nullptr ? name : "?"));
  }
  const Impl::Grabbed grabbed{keycode, impl.x_modifiers(shortcut.modifiers)};
  // XGrabKey only queues a request, and a refusal comes back later as an X error. Outside a trap
  // that error would by default end the program.
  gdk_x11_display_error_trap_push(impl.display);
  for (unsigned int variant : impl.lock_variants()) {
    XGrabKey(impl.xdisplay, keycode, grabbed.modifiers | variant, impl.root, False, GrabModeAsync,
             GrabModeAsync);
  }
  // Waits for the server's answer: BadAccess means another client grabbed one of the combinations.
  const int error = gdk_x11_display_error_trap_pop(impl.display);
  if (error != 0) {
    gdk_x11_display_error_trap_push(impl.display);
    // The server may have granted some variants before it refused another, so all of them are
    // given back.
    impl.ungrab(grabbed);
    // Waits for the server, so the keys are free for others when this returns.
    [[maybe_unused]] const int ignored = gdk_x11_display_error_trap_pop(impl.display);
    if (error == BadAccess) return std::unexpected(std::string("another program holds these keys"));
    return std::unexpected(fmt::format("X error {}", error));
  }
  impl.grabbed.push_back(grabbed);
  return {};
}

void HotkeyGrab::release_all() {
  Impl& impl = *m_impl;
  gdk_x11_display_error_trap_push(impl.display);
  for (const Impl::Grabbed& g : impl.grabbed)
    impl.ungrab(g);
  // Waits for the server, so the keys are free for others when this returns.
  [[maybe_unused]] const int ignored = gdk_x11_display_error_trap_pop(impl.display);
  impl.grabbed.clear();
}

std::expected<std::unique_ptr<HotkeyService>, std::string> HotkeyService::open(
    std::function<void()> on_press) {
  auto grab = HotkeyGrab::open(std::move(on_press));
  if (!grab) return std::unexpected(std::move(grab.error()));
  return std::unique_ptr<HotkeyService>(new HotkeyService(std::move(*grab)));
}

HotkeyService::~HotkeyService() = default;

std::expected<void, std::string> HotkeyService::register_shortcut(const Shortcut& shortcut) {
  // The lambda can capture the shortcut by reference because this call returns only after it has
  // run.
  return base::glib::invoke_and_wait(nullptr, [&] { return m_grab->grab(shortcut); });
}

void HotkeyService::unregister_all() {
  base::glib::invoke_and_wait(nullptr, [&] { m_grab->release_all(); });
}

}  // namespace tolvar::app::desktop
