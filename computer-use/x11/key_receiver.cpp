#include "computer-use/x11/key_receiver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "computer-use/x11/x11_screen.h"
#include "computer-use/x11/xkb_protocol.h"

namespace tolvar::computer_use::x11 {
namespace {

// Deeper than any window tree a program builds; a bound against a hostile one.
constexpr int kMaxDepth = 64;
// How far below a window manager's frame the program's window is looked for.
constexpr int kFrameDepth = 3;
// Of the children of one window below a frame, how many are looked at.
constexpr int kFrameChildren = 64;
// The most windows of one tree searched, each costing round trips: a bound against a program with a
// great many subwindows.
constexpr std::size_t kMaxSearched = 256;

struct TreeSearch {
  // The window the search ended with.
  std::optional<xcb_window_t> found;
  // The tree goes on beyond the windows searched.
  bool cut_short = false;
};

// Searches the windows of the tree under `top` breadth first, `top` first, until `accepts(window, depth)`
// (the depth below `top`) takes one: down to `max_depth` levels, among the first `max_children` children
// of each window, and at most kMaxSearched windows in all.
template <typename Accepts>
TreeSearch search_tree(const XConnection& x, xcb_window_t top, int max_depth, int max_children,
                       Accepts accepts) {
  xcb_connection_t* c = x.get();
  TreeSearch search;
  std::deque<std::pair<xcb_window_t, int>> windows{{top, 0}};
  std::size_t queued = 1;
  while (!windows.empty()) {
    const auto [at, depth] = windows.front();
    windows.pop_front();
    if (accepts(at, depth)) {
      search.found = at;
      return search;
    }
    if (depth >= max_depth) continue;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
    if (!tree) continue;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = std::min(xcb_query_tree_children_length(tree.get()), max_children);
    for (int i = 0; i < count; ++i, ++queued) {
      if (queued == kMaxSearched) {
        search.cut_short = true;
        break;
      }
      windows.emplace_back(children[i], depth + 1);
    }
  }
  return search;
}

}  // namespace

KeyReceivers::KeyReceivers(const XConnection& x, std::uint32_t tag)
    : m_x(x),
      m_tag(tag),
      m_wm_protocols(x.atom("WM_PROTOCOLS")),
      m_net_wm_ping(x.atom("_NET_WM_PING")),
      m_wm_state(x.atom("WM_STATE")),
      m_nudge(x.atom("_TOLVAR_TYPIST_NUDGE")),
      m_unmapped(xcb_generate_id(x.get())) {
  xcb_create_window(x.get(), 0, m_unmapped, x.root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
}

bool KeyReceivers::grabbed(xcb_grab_keyboard_cookie_t grab) const {
  Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(m_x.get(), grab, nullptr));
  if (!reply) return false;
  if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
    // Only were the window mapped after all: the grab is let go of at once.
    xcb_ungrab_keyboard(m_x.get(), XCB_CURRENT_TIME);
    return false;
  }
  return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED || reply->status == XCB_GRAB_STATUS_FROZEN;
}

KeyReceiver KeyReceivers::current() const {
  xcb_connection_t* c = m_x.get();
  // Asked together with the focus: one round trip for both.
  const xcb_grab_keyboard_cookie_t grab =
      xcb_grab_keyboard(c, 0, m_unmapped, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (grabbed(grab)) return KeyReceiver{.window = kKeyboardGrab};
  if (!focus || focus->focus == XCB_WINDOW_NONE) return {};
  if (focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT && focus->focus != m_x.root()) {
    const KeyReceiver receiver = program_of(focus->focus);
    // The keys go to the focus window, or to the window under the pointer inside it, and no further.
    if (!receiver.pings && !selects_keys_within(focus->focus)) return {};
    return receiver;
  }
  // The keys go to the window under the pointer and on up to the root window, to whichever client
  // selects them on the way.
  std::vector<xcb_window_t> path{m_x.root()};
  while (path.size() < static_cast<std::size_t>(kMaxDepth)) {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, path.back()), nullptr));
    if (!pointer || pointer->child == XCB_WINDOW_NONE) break;
    path.push_back(pointer->child);
  }
  const KeyReceiver top = path.size() > 1 ? program_of(path[1]) : KeyReceiver{.window = m_x.root()};
  if (top.pings) return top;
  for (const xcb_window_t at : path)
    if (selects_keys(at)) return top;
  return {};
}

bool KeyReceivers::selects_keys(xcb_window_t window) const {
  xcb_connection_t* c = m_x.get();
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  const std::uint32_t keys = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
  return attributes && (attributes->all_event_masks & keys) != 0;
}

bool KeyReceivers::selects_keys_within(xcb_window_t window) const {
  constexpr int kAll = std::numeric_limits<int>::max();
  const TreeSearch search =
      search_tree(m_x, window, kAll, kAll, [&](xcb_window_t at, int) { return selects_keys(at); });
  // A tree too large to search is taken to read them.
  return search.found || search.cut_short;
}

bool KeyReceivers::answers_pings(Receiver window) const {
  if (window == kKeyboardGrab) return false;
  const auto protocols = m_x.u32_property(window, m_wm_protocols, XCB_ATOM_ATOM, 32);
  return protocols && m_net_wm_ping != XCB_ATOM_NONE &&
         std::find(protocols->begin(), protocols->end(), m_net_wm_ping) != protocols->end();
}

KeyReceiver KeyReceivers::program_of(xcb_window_t window) const {
  xcb_connection_t* c = m_x.get();
  std::vector<xcb_window_t> path;
  for (xcb_window_t at = window; path.size() < static_cast<std::size_t>(kMaxDepth);) {
    path.push_back(at);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
    if (!tree || tree->parent == m_x.root() || tree->parent == XCB_WINDOW_NONE) break;
    at = tree->parent;
  }
  for (const xcb_window_t at : path)
    if (answers_pings(at)) return KeyReceiver{.window = at, .pings = true};
  auto managed = [&](xcb_window_t at) {
    return m_x.u32_property(at, m_wm_state, XCB_ATOM_ANY, 2).has_value();
  };
  for (const xcb_window_t at : path)
    if (managed(at)) return KeyReceiver{.window = at};
  // The focus went to a window manager's frame: the program's window is inside it.
  const TreeSearch inside = search_tree(m_x, path.back(), kFrameDepth, kFrameChildren,
                                        [&](xcb_window_t at, int depth) { return depth > 0 && managed(at); });
  if (inside.found) return KeyReceiver{.window = *inside.found, .pings = answers_pings(*inside.found)};
  return KeyReceiver{.window = path.back()};
}

void KeyReceivers::ping(Receiver receiver, std::uint64_t serial) const {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = receiver;
  event.type = m_wm_protocols;
  event.data.data32[0] = m_net_wm_ping;
  // The timestamp's place carries the serial; every program sends the message back as it came.
  event.data.data32[1] = static_cast<std::uint32_t>(serial);
  event.data.data32[2] = receiver;
  event.data.data32[3] = m_tag;
  xcb_send_event(m_x.get(), 0, receiver, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

void KeyReceivers::nudge(Receiver receiver) const {
  if (receiver == kKeyboardGrab || receiver == m_x.root()) return;
  // An event that Xlib drops as it reads it, so that it wakes the program without adding to its queue:
  // an XKB action message, which programs do not select (Xlib drops XKB events not selected, and any
  // of an extension it has not set up). With no event mask it goes to the client that created the
  // window, whatever that selects.
  std::array<char, 32> event{};
  if (const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(m_x.get(), &xcb_xkb_id);
      xkb && xkb->present) {
    xcb_xkb_action_message_event_t message{};
    message.response_type = xkb->first_event;
    message.xkbType = XCB_XKB_ACTION_MESSAGE;
    std::memcpy(event.data(), &message, event.size());
  } else {
    // Without XKB an event the program ignores, which it takes from its queue one wake-up later.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = receiver;
    message.type = m_nudge;
    std::memcpy(event.data(), &message, event.size());
  }
  xcb_send_event(m_x.get(), 0, receiver, XCB_EVENT_MASK_NO_EVENT, event.data());
}

std::optional<std::pair<Receiver, std::uint64_t>> KeyReceivers::answer(
    const xcb_generic_event_t& event) const {
  if ((event.response_type & 0x7f) != XCB_CLIENT_MESSAGE) return std::nullopt;
  const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
  if (message.format != 32 || message.type != m_wm_protocols || message.window != m_x.root() ||
      message.data.data32[0] != m_net_wm_ping || message.data.data32[3] != m_tag)
    return std::nullopt;
  return std::pair<Receiver, std::uint64_t>{message.data.data32[2], message.data.data32[1]};
}

std::string KeyReceivers::name(Receiver receiver) const {
  if (receiver == m_x.root()) return "the root window";
  if (receiver == kKeyboardGrab) return "the program that grabs the keyboard";
  const std::string title = window_title(m_x, receiver);
  if (title.empty()) return fmt::format("the window {:#x}", receiver);
  return fmt::format("the window \"{}\"", title);
}

}  // namespace tolvar::computer_use::x11
