#include "app/desktop/hotkey.h"

#include <array>
#include <future>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "base/text/case.h"

namespace tolvar::app::desktop {
namespace {

struct NamedModifier {
  std::string_view name;
  std::uint8_t bit;
};

constexpr std::array kModifierNames{
    NamedModifier{"ctrl", kHotkeyCtrl},      NamedModifier{"control", kHotkeyCtrl},
    NamedModifier{"cmdorctrl", kHotkeyCtrl}, NamedModifier{"commandorcontrol", kHotkeyCtrl},
    NamedModifier{"alt", kHotkeyAlt},        NamedModifier{"option", kHotkeyAlt},
    NamedModifier{"shift", kHotkeyShift},    NamedModifier{"super", kHotkeySuper},
    NamedModifier{"meta", kHotkeySuper},     NamedModifier{"cmd", kHotkeySuper},
    NamedModifier{"command", kHotkeySuper},
};

struct NamedKey {
  std::string_view name;
  std::uint32_t keysym;
};

constexpr std::array kKeyNames{
    NamedKey{"space", XK_space},
    NamedKey{"enter", XK_Return},
    NamedKey{"return", XK_Return},
    NamedKey{"tab", XK_Tab},
    NamedKey{"escape", XK_Escape},
    NamedKey{"esc", XK_Escape},
    NamedKey{"backspace", XK_BackSpace},
    NamedKey{"delete", XK_Delete},
    NamedKey{"del", XK_Delete},
    NamedKey{"insert", XK_Insert},
    NamedKey{"home", XK_Home},
    NamedKey{"end", XK_End},
    NamedKey{"pageup", XK_Prior},
    NamedKey{"pagedown", XK_Next},
    NamedKey{"up", XK_Up},
    NamedKey{"down", XK_Down},
    NamedKey{"left", XK_Left},
    NamedKey{"right", XK_Right},
    NamedKey{"arrowup", XK_Up},
    NamedKey{"arrowdown", XK_Down},
    NamedKey{"arrowleft", XK_Left},
    NamedKey{"arrowright", XK_Right},
    NamedKey{"minus", XK_minus},
    NamedKey{"equal", XK_equal},
    NamedKey{"comma", XK_comma},
    NamedKey{"period", XK_period},
    NamedKey{"slash", XK_slash},
    NamedKey{"backslash", XK_backslash},
    NamedKey{"semicolon", XK_semicolon},
    NamedKey{"quote", XK_apostrophe},
    NamedKey{"backquote", XK_grave},
    NamedKey{"bracketleft", XK_bracketleft},
    NamedKey{"bracketright", XK_bracketright},
    NamedKey{"printscreen", XK_Print},
    NamedKey{"pause", XK_Pause},
};

std::optional<std::uint8_t> modifier_bit(std::string_view part) {
  for (const NamedModifier& m : kModifierNames) {
    if (base::text::equals_ignore_ascii_case(part, m.name)) return m.bit;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> key_sym(std::string_view part) {
  if (part.size() == 1) {
    const char c = base::text::to_lower_ascii(part[0]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  for (const NamedKey& k : kKeyNames) {
    if (base::text::equals_ignore_ascii_case(part, k.name)) return k.keysym;
  }
  // F1 … F24.
  if (part.size() <= 3 && (part[0] == 'f' || part[0] == 'F')) {
    int number = 0;
    for (char c : part.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (part[1] != '0' && number >= 1 && number <= 24) return XK_F1 + static_cast<std::uint32_t>(number - 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Hotkey, std::string> parse_hotkey(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty shortcut"));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey hotkey;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return std::unexpected(fmt::format("empty part in `{}`", text));
    const bool last = i + 1 == parts.size();
    if (const auto bit = modifier_bit(part)) {
      if (last) return std::unexpected(fmt::format("no key in `{}`", text));
      if ((hotkey.modifiers & *bit) != 0) {
        return std::unexpected(fmt::format("modifier `{}` given twice", part));
      }
      hotkey.modifiers |= *bit;
      continue;
    }
    if (!last) return std::unexpected(fmt::format("`{}` is not a modifier", part));
    const auto sym = key_sym(part);
    if (!sym) return std::unexpected(fmt::format("unknown key `{}`", part));
    hotkey.keysym = *sym;
  }
  return hotkey;
}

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

  unsigned int x_modifiers(std::uint8_t bits) const {
    unsigned int mask = 0;
    if ((bits & kHotkeyCtrl) != 0) mask |= ControlMask;
    if ((bits & kHotkeyAlt) != 0) mask |= Mod1Mask;
    if ((bits & kHotkeyShift) != 0) mask |= ShiftMask;
    if ((bits & kHotkeySuper) != 0) mask |= Mod4Mask;
    return mask;
  }

  /// The modifier bits of Num Lock and Scroll Lock as this keyboard maps them (0 when unmapped).
  unsigned int lock_mask_of(KeySym sym) const {
    const KeyCode code = XKeysymToKeycode(xdisplay, sym);
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(xdisplay);
    unsigned int mask = 0;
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
      if (key.keycode != g.keycode || (key.state & wanted) != g.modifiers) continue;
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
  gdk_window_remove_filter(nullptr, &Impl::filter, m_impl.get());
}

std::expected<void, std::string> HotkeyGrab::grab(const Hotkey& hotkey) {
  Impl& impl = *m_impl;
  const KeyCode keycode = XKeysymToKeycode(impl.xdisplay, hotkey.keysym);
  if (keycode == 0) {
    const char* name = XKeysymToString(hotkey.keysym);
    return std::unexpected(fmt::format("no key on the keyboard makes `{}`", name != nullptr ? name : "?"));
  }
  const Impl::Grabbed grabbed{keycode, impl.x_modifiers(hotkey.modifiers)};
  gdk_x11_display_error_trap_push(impl.display);
  for (unsigned int variant : impl.lock_variants()) {
    XGrabKey(impl.xdisplay, keycode, grabbed.modifiers | variant, impl.root, False, GrabModeAsync,
             GrabModeAsync);
  }
  // Waits for the server's answer: BadAccess means another client grabbed one of the combinations.
  const int error = gdk_x11_display_error_trap_pop(impl.display);
  if (error != 0) {
    gdk_x11_display_error_trap_push(impl.display);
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

namespace {

/// Runs `work` on the default main context's thread and waits for it; directly when already there.
template <typename Result>
Result on_main_loop(std::function<Result()> work) {
  if (g_main_context_is_owner(g_main_context_default()) != FALSE) return work();
  struct Call {
    std::function<Result()> work;
    std::promise<Result> result;
  };
  Call call{std::move(work), {}};
  std::future<Result> done = call.result.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->result.set_value(c->work());
        return G_SOURCE_REMOVE;
      },
      &call);
  return done.get();
}

}  // namespace

std::expected<std::unique_ptr<HotkeyService>, std::string> HotkeyService::open(
    std::function<void()> on_press) {
  auto grab = HotkeyGrab::open(std::move(on_press));
  if (!grab) return std::unexpected(std::move(grab.error()));
  return std::unique_ptr<HotkeyService>(new HotkeyService(std::move(*grab)));
}

HotkeyService::~HotkeyService() = default;

std::expected<void, std::string> HotkeyService::check(std::string_view shortcut) const {
  const auto hotkey = parse_hotkey(shortcut);
  if (!hotkey) return std::unexpected(hotkey.error());
  return {};
}

std::expected<void, std::string> HotkeyService::register_shortcut(std::string_view shortcut) {
  const auto hotkey = parse_hotkey(shortcut);
  if (!hotkey) return std::unexpected(hotkey.error());
  return on_main_loop<std::expected<void, std::string>>([&] { return m_grab->grab(*hotkey); });
}

void HotkeyService::unregister_all() {
  on_main_loop<bool>([&] {
    m_grab->release_all();
    return true;
  });
}

}  // namespace tolvar::app::desktop
