// desktop_probe: the X11 desktop backend and small X clients for the scripts that compare the backend
// with xdotool, wmctrl, xinput, xrandr and ImageMagick.
//
//   desktop_probe backend [--patience-ms MS] [--close-wait-ms MS] [--last-resort-ms MS] [--give-back-ms MS]
//                         [--without-xkb]
//       opens the backend as the application does (with the typist's waits given, when they are; with
//       --without-xkb typing as on an X server without XKB) and runs one command per line of stdin,
//       printing one JSON line per command: {"ok": …} or {"error": "…"}. Commands:
//         info | monitors | cursor | move X Y | button left|right|middle down|up
//         | wheel up|down|left|right N | key KEY down|up (KEY as the computer tool names keys)
//         | prepare HEX (answers {"typeable": N, "shortfall": "…", "retry_after_ms": MS})
//         | type HEX (the text's UTF-8 bytes in hexadecimal)
//         | read (answers {"retry_after_ms": MS}: whether the window has read the text typed)
//         | release_all | windows | foreground
//         | capture INDEX OUT.png | hud WINDOW-ID
//   desktop_probe window TITLE [--geometry WxH+X+Y] [--color RRGGBB] [--record]
//       maps a window of that title (and WM_CLASS "desktop_probe", "DesktopProbe"), prints its id as
//       {"window": ID} and keeps it until stdin closes. With --record it answers every line of stdin with
//       {"events": […]}, the button, motion, crossing and key events the window received since the last
//       answer (button events with the pointer's root and window coordinates).
//   desktop_probe record-keys COUNT SECONDS [--lag-ms MS] [--map-at-first-key] [--no-ping] [--remote]
//                             [--one-per-wake | --reader-thread] [--grab] [--clipboard] [--raw]
//       maps a window, gives it the input focus, prints {"ready": ID}, and records the characters that
//       its key presses type (an Xlib client, as the programs users type into) until COUNT have arrived or
//       SECONDS have passed; prints {"text": "…"}. A COUNT of 0 is read from a line of stdin, which may
//       come while it records. With --lag-ms it takes MS over each key press first, as a slow program
//       does, and meanwhile lets Xlib read ahead. With --map-at-first-key it loads the keyboard map only
//       when its first key press arrives, as plain Xlib programs do. It answers _NET_WM_PING in turn with
//       the key events, as toolkits do; with --no-ping it does not offer to. With --remote its window says
//       it runs on another host (WM_CLIENT_MACHINE), as a program relayed from elsewhere does. It handles
//       every event it has before it waits on its connection again; with --one-per-wake it handles one each
//       time the connection wakes it (the rest wait in Xlib's queue), with --reader-thread a second thread
//       reads the events and the main thread handles them. With --grab it grabs the keyboard instead of
//       taking the focus. With --clipboard it reads the clipboard before each key press and waits for the
//       answer (the keys that come meanwhile wait in Xlib's queue), which its owner, a process of the
//       recorder's, gives after MS. With --raw it records the key presses as the server sent them and
//       the notices of keyboard map changes among them, in their order (see RecorderOptions::raw).
//   desktop_probe map-changes
//       a client of the core protocol that prints {"ready": true}, then answers each line of stdin with
//       {"changes": N}: the notices of keyboard map changes (MappingNotify) it was sent since the last
//       answer, after a round trip that brings every notice sent before the line arrived.
//   desktop_probe swap-keys KEYCODE KEYCODE MS
//       swaps the keysyms of the two keys every MS milliseconds until it is told to end by SIGTERM, as
//       another program that changes the keyboard map would: each swap is one request of the core protocol
//       (over the keys from the one to the other, those between sent back as they are), one notice to
//       every client. Once it has ended, the X server has carried out every swap it asked for.
//   desktop_probe keyboard-groups [--lock GROUP]
//       locks GROUP (0 is the first) when given, and prints {"groups": N, "group": G, "locked": L}: the
//       keyboard's number of XKB groups, the group in force and the locked one.
//   desktop_probe keyboard-state [--sticky-keys on|off] [--two-keys on|off] [--latch MODS] [--lock MODS]
//       turns StickyKeys and its option to go off when two keys are pressed at once on or off, latches
//       and locks exactly the modifiers MODS (a mask) when told to, and prints {"sticky_keys": B,
//       "two_keys": B, "latched": MODS, "locked": MODS}.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include "computer-use/image_encoding.h"
#include "computer-use/keys.h"
#include "computer-use/x11/open_desktop.h"
#include "computer-use/x11/session.h"
#include "records/computer_info.h"
#include "testing/desktop_probe/xlib_clients.h"
#include "testing/whole_number.h"

namespace {

namespace cu = tolvar::computer_use;
namespace x11 = tolvar::computer_use::x11;
namespace rec = tolvar::records;
namespace probe = tolvar::testing::desktop_probe;
using nlohmann::json;

using tolvar::testing::whole_number;

std::string_view level(rec::SupportLevel l) {
  return l == rec::SupportLevel::Full ? "full" : l == rec::SupportLevel::Partial ? "partial" : "none";
}

json monitor_json(const rec::MonitorInfo& m) {
  return {{"index", m.index}, {"name", m.name}, {"x", m.rect.x},           {"y", m.rect.y},
          {"w", m.rect.w},    {"h", m.rect.h},  {"scale", m.scale_factor}, {"primary", m.primary}};
}

json window_json(const cu::WindowInfo& w) {
  json out{{"title", w.title},   {"app_name", w.app_name},    {"x", w.x}, {"y", w.y}, {"width", w.width},
           {"height", w.height}, {"foreground", w.foreground}};
  out["elevated"] = w.elevated ? json(*w.elevated) : json(nullptr);
  return out;
}

template <typename T>
json result(const std::expected<T, std::string>& r, json ok) {
  if (!r) return {{"error", r.error()}};
  return {{"ok", std::move(ok)}};
}

// "down" presses, anything else releases.
cu::Press press_of(std::string_view word) {
  return word == "down" ? cu::Press::Down : cu::Press::Up;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16).ec != std::errc()) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

json run_command(cu::DesktopBackend& desktop, const std::vector<std::string>& words) {
  const std::string& name = words[0];
  auto arg = [&](std::size_t i) -> std::string { return i < words.size() ? words[i] : std::string(); };
  if (name == "info") {
    const rec::ComputerInfo info = desktop.describe_backend();
    return {{"ok",
             {{"session", std::string(x11::session_display_name(info.session))},
              {"backend", info.backend},
              {"screenshot", level(info.screenshot)},
              {"input", level(info.input)},
              {"takeover_guard", info.takeover_guard},
              {"notes", info.notes}}}};
  }
  if (name == "monitors") {
    auto monitors = desktop.list_monitors();
    json list = json::array();
    if (monitors)
      for (const auto& m : *monitors)
        list.push_back(monitor_json(m));
    return result(monitors, list);
  }
  if (name == "capture") {
    auto monitors = desktop.list_monitors();
    if (!monitors) return {{"error", monitors.error()}};
    auto index = whole_number<std::size_t>(arg(1));
    if (!index || *index >= monitors->size()) return {{"error", "no such monitor"}};
    auto image = desktop.capture_monitor((*monitors)[*index]);
    if (!image) return {{"error", image.error()}};
    auto png = cu::encode_png(image->view());
    if (!png) return {{"error", png.error()}};
    std::ofstream(arg(2), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    return {{"ok", {{"width", image->width}, {"height", image->height}}}};
  }
  if (name == "cursor") {
    auto cursor = desktop.get_cursor();
    return result(cursor, cursor ? json::array({cursor->first, cursor->second}) : json());
  }
  if (name == "move") {
    auto x = whole_number<std::int32_t>(arg(1));
    auto y = whole_number<std::int32_t>(arg(2));
    if (!x || !y) return {{"error", "move X Y"}};
    return result(desktop.move_cursor(*x, *y), true);
  }
  if (name == "button") {
    const std::string b = arg(1);
    const cu::MouseButton button = b == "left"    ? cu::MouseButton::Left
                                   : b == "right" ? cu::MouseButton::Right
                                                  : cu::MouseButton::Middle;
    return result(desktop.mouse_button(button, press_of(arg(2))), true);
  }
  if (name == "wheel") {
    const std::string d = arg(1);
    const cu::ScrollDirection direction = d == "up"     ? cu::ScrollDirection::Up
                                          : d == "down" ? cu::ScrollDirection::Down
                                          : d == "left" ? cu::ScrollDirection::Left
                                                        : cu::ScrollDirection::Right;
    return result(desktop.scroll_wheel(direction, whole_number<std::int32_t>(arg(2)).value_or(1)), true);
  }
  if (name == "key") {
    auto combo = cu::parse_key_combo(arg(1));
    if (!combo || combo->size() != 1) return {{"error", "key KEY down|up"}};
    return result(desktop.key_event(combo->front(), press_of(arg(2))), true);
  }
  if (name == "prepare") {
    auto text = from_hex(arg(1));
    if (!text) return {{"error", "prepare HEX"}};
    auto room = desktop.prepare_typing(*text);
    if (!room) return {{"error", room.error()}};
    return {{"ok",
             {{"typeable", room->typeable},
              {"shortfall", room->shortfall},
              {"retry_after_ms", room->retry_after.count()}}}};
  }
  if (name == "type") {
    auto text = from_hex(arg(1));
    if (!text) return {{"error", "type HEX"}};
    return result(desktop.type_text(*text), true);
  }
  if (name == "read") {
    auto read = desktop.typing_read();
    return result(read, read ? json{{"retry_after_ms", read->retry_after.count()}} : json());
  }
  if (name == "release_all") return result(desktop.release_all(), true);
  if (name == "windows") {
    json list = json::array();
    for (const auto& w : desktop.list_windows())
      list.push_back(window_json(w));
    return {{"ok", list}};
  }
  if (name == "foreground") {
    auto w = desktop.foreground_window();
    return {{"ok", w ? window_json(*w) : json(nullptr)}};
  }
  if (name == "hud") {
    x11::set_hud_window(desktop, whole_number<std::uint32_t>(arg(1)).value_or(0));
    return {{"ok", true}};
  }
  return {{"error", "unknown command " + name}};
}

int run_backend(int argc, char** argv) {
  x11::XTestOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--without-xkb") {
      options.without_xkb = true;
      continue;
    }
    const auto ms = i + 1 < argc ? whole_number<int>(argv[++i]) : std::nullopt;
    if (!ms) return 2;
    if (option == "--patience-ms")
      options.patience = std::chrono::milliseconds(*ms);
    else if (option == "--close-wait-ms")
      options.close_wait = std::chrono::milliseconds(*ms);
    else if (option == "--last-resort-ms")
      options.last_resort = std::chrono::milliseconds(*ms);
    else if (option == "--give-back-ms")
      options.give_back_after = std::chrono::milliseconds(*ms);
    else
      return 2;
  }
  const std::shared_ptr<cu::DesktopBackend> backend = x11::open_desktop_backend_with(options);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
      words.push_back(w);
    if (words.empty()) continue;
    std::cout << run_command(*backend, words).dump() << std::endl;
  }
  return 0;
}

// A plain X client of the scripts: a connection, one window, its properties.
struct Client {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;

  ~Client() {
    if (c) xcb_disconnect(c);
  }

  xcb_atom_t atom(std::string_view name) const {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  bool open(const std::string& title, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
            std::uint32_t color, std::uint32_t event_mask) {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return false;
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    const std::uint32_t values[] = {color, event_mask};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    static constexpr char kClass[] = "desktop_probe\0DesktopProbe";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    // Where the window manager leaves it: at the asked position, as a user would place it.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
    hints[1] = static_cast<std::uint32_t>(x);
    hints[2] = static_cast<std::uint32_t>(y);
    hints[3] = w;
    hints[4] = h;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                        32, 18, hints);
    xcb_map_window(c, window);
    xcb_flush(c);
    return true;
  }

  // Waits (up to the deadline) until the window is viewable.
  bool wait_viewable(std::chrono::steady_clock::time_point deadline) const {
    while (std::chrono::steady_clock::now() < deadline) {
      auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
      const bool ok = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (ok) return true;
      usleep(5000);
    }
    return false;
  }
};

struct Geometry {
  std::int16_t x = 100;
  std::int16_t y = 100;
  std::uint16_t w = 400;
  std::uint16_t h = 300;
};

std::optional<Geometry> parse_geometry(const std::string& text) {
  Geometry g;
  int w = 0, h = 0, x = 0, y = 0;
  if (std::sscanf(text.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) != 4) return std::nullopt;
  g.w = static_cast<std::uint16_t>(w);
  g.h = static_cast<std::uint16_t>(h);
  g.x = static_cast<std::int16_t>(x);
  g.y = static_cast<std::int16_t>(y);
  return g;
}

// The pointer and key events a recording window received, as JSON.
json event_json(const xcb_generic_event_t* event) {
  switch (event->response_type & 0x7f) {
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      const auto* e = reinterpret_cast<const xcb_button_press_event_t*>(event);
      return {{"event", (event->response_type & 0x7f) == XCB_BUTTON_PRESS ? "press" : "release"},
              {"button", e->detail},
              {"root", {e->root_x, e->root_y}},
              {"at", {e->event_x, e->event_y}}};
    }
    case XCB_MOTION_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
      return {{"event", "motion"}, {"root", {e->root_x, e->root_y}}, {"at", {e->event_x, e->event_y}}};
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
      return {{"event", (event->response_type & 0x7f) == XCB_ENTER_NOTIFY ? "enter" : "leave"},
              {"root", {e->root_x, e->root_y}}};
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
      return {{"event", (event->response_type & 0x7f) == XCB_KEY_PRESS ? "key_press" : "key_release"},
              {"keycode", e->detail}};
    }
    default:
      return nullptr;
  }
}

// Answers each line of stdin with {"events": […]}: what reached the window since the last answer. A round
// trip to the server comes first, so every event the server made before the line arrived is in it.
void report_events(Client& client) {
  json events = json::array();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(client.c)) {
      if (json e = event_json(event); !e.is_null()) events.push_back(std::move(e));
      std::free(event);
    }
    std::cout << json{{"events", events}}.dump() << std::endl;
    events = json::array();
  }
}

int run_window(int argc, char** argv) {
  if (argc < 3) return 2;
  Geometry g;
  std::uint32_t color = 0x4080c0;
  bool record = false;
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--record") {
      record = true;
    } else if (option == "--geometry" && i + 1 < argc) {
      auto parsed = parse_geometry(argv[++i]);
      if (!parsed) return 2;
      g = *parsed;
    } else if (option == "--color" && i + 1 < argc) {
      ++i;
      std::from_chars(argv[i], argv[i] + std::strlen(argv[i]), color, 16);
    } else {
      return 2;
    }
  }
  Client client;
  const std::uint32_t recorded = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                 XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                 XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_KEY_PRESS |
                                 XCB_EVENT_MASK_KEY_RELEASE;
  if (!client.open(argv[2], g.x, g.y, g.w, g.h, color, XCB_EVENT_MASK_EXPOSURE | (record ? recorded : 0)))
    return 1;
  // A window manager busy with a backlog (it reads the keyboard map again after each change) may take
  // its time to map the window.
  client.wait_viewable(std::chrono::steady_clock::now() + std::chrono::seconds(150));
  std::cout << json{{"window", client.window}}.dump() << std::endl;
  if (record) {
    report_events(client);
    return 0;
  }
  // Serves the connection until stdin closes.
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

void print_ready(unsigned long window) {
  std::cout << json{{"ready", window}}.dump() << std::endl;
}

int run_record_keys(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto count = whole_number<std::size_t>(argv[2]);
  const auto seconds = whole_number<int>(argv[3]);
  if (!count || !seconds) return 2;
  probe::RecorderOptions options{.count = *count, .limit = std::chrono::seconds(*seconds)};
  for (int i = 4; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--map-at-first-key") {
      options.map_at_first_key = true;
      continue;
    }
    if (std::string_view(argv[i]) == "--no-ping") {
      options.answer_pings = false;
      continue;
    }
    if (std::string_view(argv[i]) == "--remote") {
      options.remote = true;
      continue;
    }
    if (std::string_view(argv[i]) == "--one-per-wake") {
      options.reading = probe::Reading::OnePerWake;
      continue;
    }
    if (std::string_view(argv[i]) == "--reader-thread") {
      options.reading = probe::Reading::ReaderThread;
      continue;
    }
    if (std::string_view(argv[i]) == "--grab") {
      options.grab = true;
      continue;
    }
    if (std::string_view(argv[i]) == "--clipboard") {
      options.clipboard = true;
      continue;
    }
    if (std::string_view(argv[i]) == "--raw") {
      options.raw = true;
      continue;
    }
    const auto lag =
        std::string_view(argv[i]) == "--lag-ms" && i + 1 < argc ? whole_number<int>(argv[++i]) : std::nullopt;
    if (!lag) return 2;
    options.lag = std::chrono::milliseconds(*lag);
  }
  const std::optional<std::string> text = probe::record_keys(options, print_ready);
  if (!text) return 1;
  std::cout << json{{"text", *text}}.dump() << std::endl;
  return 0;
}

int run_map_changes() {
  Client client;
  client.c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(client.c)) return 1;
  std::cout << json{{"ready", true}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
    int changes = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(client.c)) {
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) ++changes;
      std::free(event);
    }
    std::cout << json{{"changes", changes}}.dump() << std::endl;
  }
  return 0;
}

// Set by SIGTERM: swap-keys ends after the swap under way, so that none lands once it has ended.
volatile std::sig_atomic_t g_end_asked = 0;

int run_swap_keys(int argc, char** argv) {
  const auto first = argc == 5 ? whole_number<std::uint8_t>(argv[2]) : std::nullopt;
  const auto last = argc == 5 ? whole_number<std::uint8_t>(argv[3]) : std::nullopt;
  const auto every = argc == 5 ? whole_number<int>(argv[4]) : std::nullopt;
  if (!first || !last || !every || *first >= *last) return 2;
  Client client;
  client.c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(client.c)) return 1;
  const auto count = static_cast<std::uint8_t>(*last - *first + 1);
  std::signal(SIGTERM, [](int) { g_end_asked = 1; });
  while (!g_end_asked) {
    auto* reply =
        xcb_get_keyboard_mapping_reply(client.c, xcb_get_keyboard_mapping(client.c, *first, count), nullptr);
    if (!reply) return 1;
    const std::uint8_t per = reply->keysyms_per_keycode;
    std::vector<xcb_keysym_t> keysyms(xcb_get_keyboard_mapping_keysyms(reply),
                                      xcb_get_keyboard_mapping_keysyms(reply) + std::size_t{count} * per);
    std::free(reply);
    std::swap_ranges(keysyms.begin(), keysyms.begin() + per, keysyms.end() - per);
    if (xcb_generic_error_t* error = xcb_request_check(
            client.c, xcb_change_keyboard_mapping_checked(client.c, count, *first, per, keysyms.data()))) {
      std::free(error);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(*every));
  }
  return 0;
}

int run_keyboard_groups(int argc, char** argv) {
  std::optional<int> lock;
  if (argc > 2) {
    lock = std::string_view(argv[2]) == "--lock" && argc > 3 ? whole_number<int>(argv[3]) : std::nullopt;
    if (!lock) return 2;
  }
  const std::optional<probe::KeyboardGroups> groups = probe::keyboard_groups(lock);
  if (!groups) return 1;
  std::cout
      << json{{"groups", groups->count}, {"group", groups->effective}, {"locked", groups->locked}}.dump()
      << std::endl;
  return 0;
}

int run_keyboard_state(int argc, char** argv) {
  probe::KeyboardStateChange change;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string_view value = argv[i + 1];
    if (option == "--sticky-keys" || option == "--two-keys") {
      if (value != "on" && value != "off") return 2;
      (option == "--sticky-keys" ? change.sticky_keys : change.two_keys) = value == "on";
    } else if (option == "--latch" || option == "--lock") {
      const auto mods = whole_number<unsigned>(value);
      if (!mods) return 2;
      (option == "--latch" ? change.latched : change.locked) = *mods;
    } else {
      return 2;
    }
  }
  if (argc % 2 != 0) return 2;
  const std::optional<probe::KeyboardState> state = probe::keyboard_state(change);
  if (!state) return 1;
  std::cout << json{{"sticky_keys", state->sticky_keys},
                    {"two_keys", state->two_keys},
                    {"latched", state->latched},
                    {"locked", state->locked}}
                   .dump()
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "backend") return run_backend(argc, argv);
  if (mode == "window") return run_window(argc, argv);
  if (mode == "record-keys") return run_record_keys(argc, argv);
  if (mode == "map-changes") return run_map_changes();
  if (mode == "keyboard-groups") return run_keyboard_groups(argc, argv);
  if (mode == "keyboard-state") return run_keyboard_state(argc, argv);
  if (mode == "swap-keys") return run_swap_keys(argc, argv);
  std::fprintf(
      stderr,
      "usage: desktop_probe backend [--patience-ms MS] [--close-wait-ms MS] [--last-resort-ms MS] "
      "[--give-back-ms MS] [--without-xkb] | window TITLE [--geometry G] [--color C] [--record] | "
      "record-keys COUNT "
      "SECONDS [--lag-ms MS] [--map-at-first-key] [--no-ping] [--remote] [--one-per-wake | "
      "--reader-thread] [--grab] [--clipboard] [--raw] | map-changes | keyboard-groups [--lock GROUP] | "
      "keyboard-state [--sticky-keys on|off] [--two-keys on|off] [--latch MODS] [--lock MODS] | swap-keys "
      "KEYCODE KEYCODE MS\n");
  return 2;
}
