/*
 * Selects two kinds of XKB notice on a connection, then sorts the events taken off it, so that
 * only a map change made outside the connection's own grabs counts.
 */
#include "computer-use/x11/map_change_events.h"

#include "computer-use/x11/xkb_protocol.h"

namespace tolvar::computer_use::x11 {
namespace {

constexpr std::uint16_t kNotices = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;

}  // namespace

void watch_map_changes(const XConnection& x) {
  xcb_xkb_select_events(x.get(), XCB_XKB_ID_USE_CORE_KBD, kNotices, 0, kNotices, 0xffff, 0xffff, nullptr);
}

bool changed_by_another_program(const XConnection& x, const xcb_generic_event_t& event) {
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(x.get(), &xcb_xkb_id);
  // The top bit only marks an event that a client sent, so it is masked off before the comparison.
  if (!xkb || !xkb->present || (event.response_type & 0x7f) != xkb->first_event) return false;
  // The XKB event's kind follows the code shared by all of them.
  const auto kind = reinterpret_cast<const std::uint8_t*>(&event)[1];
  if (kind == XCB_XKB_MAP_NOTIFY) {
    const auto& notice = reinterpret_cast<const xcb_xkb_map_notify_event_t&>(event);
    // Key symbols together with key types still count, as a bit is left after the mask.
    if ((notice.changed & ~XCB_XKB_MAP_PART_KEY_SYMS) == 0) return false;
  } else if (kind != XCB_XKB_NEW_KEYBOARD_NOTIFY) {
    return false;
  }
  return !x.inside_own_grab(event.full_sequence);
}

}  // namespace tolvar::computer_use::x11
