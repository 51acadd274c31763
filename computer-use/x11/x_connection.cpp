/*
 * Opens the connection to the X server and wraps the XCB calls the rest of the backend builds on:
 * atoms, window properties, error texts, a helper window and a round trip. Replies and errors are
 * held by owning pointers that free them, and failures come back as text, an empty optional or
 * XCB_ATOM_NONE rather than as exceptions. Requests that need an answer block the calling thread
 * until it arrives. The connection also keeps a short, mutex-guarded list of past server grabs,
 * which ServerGrab fills and event handling can query by sequence number.
 */
#include "computer-use/x11/x_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tolvar::computer_use::x11 {
namespace {

std::string_view connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    default:
      break;
  }
  return "connection refused";
}

// The X core protocol's error codes 1..17.
constexpr std::string_view kErrorNames[] = {
    "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};

}  // namespace

void FreeDeleter::operator()(void* p) const {
  std::free(p);
}

std::string x_error_text(const xcb_generic_error_t& error) {
  // Slot 0 of the table is a filler, so code 8 reads "BadMatch". Codes past 17 belong to
  // extensions and fall through to the numeric form.
  if (error.error_code < std::size(kErrorNames) && error.error_code > 0)
    return fmt::format("{} (request {}.{})", kErrorNames[error.error_code], error.major_code,
                       error.minor_code);
  return fmt::format("X error {} (request {}.{})", error.error_code, error.major_code, error.minor_code);
}

XError request_error(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  return XError(xcb_request_check(connection, cookie));
}

std::optional<std::string> first_error(xcb_connection_t* connection,
                                       const std::vector<xcb_void_cookie_t>& cookies) {
  std::optional<std::string> first;
  // The loop goes on after the first error: XCB keeps the outcome of a checked request until
  // someone asks for it, so each cookie has to be collected.
  for (const xcb_void_cookie_t cookie : cookies) {
    if (const XError error = request_error(connection, cookie); error && !first) first = x_error_text(*error);
  }
  return first;
}

std::string reply_failure(const XError& error) {
  return error ? x_error_text(*error) : "the X connection is closed";
}

std::expected<xcb_window_t, std::string> create_owner_window(const XConnection& x) {
  xcb_connection_t* c = x.get();
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t override_redirect = 1;
  // An input-only window must have depth 0 and border width 0, or the server answers BadMatch.
  // Waiting for the check means the id is only returned once the window really exists.
  const XError created = request_error(
      c, xcb_create_window_checked(c, 0, window, x.root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                   XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &override_redirect));
  if (created)
    return std::unexpected(fmt::format("cannot create the typist's window: {}", x_error_text(*created)));
  return window;
}

std::expected<std::shared_ptr<XConnection>, std::string> XConnection::open() {
  const char* display = std::getenv("DISPLAY");
  // The name serves the messages only; xcb_connect gets the raw pointer, since null makes it look
  // up DISPLAY itself.
  const std::string name = display ? display : "";
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(display, &screen_number);
  // xcb_connect does not return null on failure but a connection in an error state, which still
  // has to be released with xcb_disconnect.
  if (const int code = xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return std::unexpected(
        fmt::format("cannot open the X display \"{}\": {}", name, connection_error_text(code)));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // Screens can only be walked in order. With one screen and number 1, a single step leaves rem at
  // 0 and the check below reports it.
  for (int i = 0; i < screen_number && it.rem; ++i)
    xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(connection);
    return std::unexpected(fmt::format("cannot open the X display \"{}\": no such screen", name));
  }
  // The constructor is private, so std::make_shared cannot reach it. The screen pointer refers to
  // setup data owned by the connection and is valid until xcb_disconnect.
  return std::shared_ptr<XConnection>(new XConnection(connection, it.data));
}

XConnection::~XConnection() {
  xcb_disconnect(m_connection);
}

xcb_atom_t XConnection::atom(std::string_view name) const {
  auto cookie = xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_atom_t XConnection::existing_atom(std::string_view name) const {
  // The 1 is only_if_exists: an unknown name yields XCB_ATOM_NONE instead of a new atom, which the
  // server would keep until it resets.
  auto cookie = xcb_intern_atom(m_connection, 1, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<std::string> XConnection::bytes_property(xcb_window_t window, xcb_atom_t property,
                                                       xcb_atom_t type, std::uint32_t max_bytes) const {
  // The atom lookups return XCB_ATOM_NONE on failure, so their result can be passed straight in;
  // no request is sent then.
  if (property == XCB_ATOM_NONE) return std::nullopt;
  // The protocol counts the length in 4-byte units, hence the rounding up: for max_bytes 5 it asks
  // for 2 units, up to 8 bytes, and the final std::min cuts the result back to 5.
  auto cookie = xcb_get_property(m_connection, 0, window, property, type, 0, (max_bytes + 3) / 4);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_connection, cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  // On a type mismatch the server still replies, with the actual type and no data; without this
  // test that would look like an empty property.
  if (type != XCB_ATOM_ANY && reply->type != type) return std::nullopt;
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(data, std::min<std::size_t>(length, max_bytes));
}

std::optional<std::vector<std::uint32_t>> XConnection::u32_property(xcb_window_t window, xcb_atom_t property,
                                                                    xcb_atom_t type,
                                                                    std::uint32_t max_items) const {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(m_connection, 0, window, property, type, 0, max_items);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_connection, cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
  if (type != XCB_ATOM_ANY && reply->type != type) return std::nullopt;
  // XCB gives the value's length in bytes, so 12 bytes make 3 items. The request itself takes
  // max_items as is, because its unit is already 32 bits.
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  std::vector<std::uint32_t> values(std::min<std::size_t>(count, max_items));
  if (!values.empty()) std::memcpy(values.data(), xcb_get_property_value(reply.get()), values.size() * 4);
  return values;
}

// The unsigned subtraction tests a half-open range in one comparison and stays right when the
// counter wraps. For a grab at 10 released at 15, sequences 10 to 14 give 0 to 4, below 5, and
// match; 15 gives 5 and does not, and 9 wraps to a huge number. A grab still held is not matched,
// as ServerGrab records the pair only on release.
bool XConnection::inside_own_grab(std::uint32_t sequence) const {
  const std::lock_guard lock(m_grabs_mutex);
  // An event made while the grab's request was handled, or after it before the next request, carries the
  // grab's number; one made after the release, when other clients are served again, the release's.
  return std::any_of(m_grabs.begin(), m_grabs.end(),
                     [&](const auto& grab) { return sequence - grab.first < grab.second - grab.first; });
}

void XConnection::note_grab(std::uint32_t grab, std::uint32_t ungrab) const {
  // Events are taken soon after they come: only the latest grabs are asked about.
  constexpr std::size_t kRemembered = 64;
  const std::lock_guard lock(m_grabs_mutex);
  m_grabs.emplace_back(grab, ungrab);
  // New pairs go in at the back, so dropping the front forgets the oldest.
  if (m_grabs.size() > kRemembered) m_grabs.pop_front();
}

// The server handles one client's requests in order, so the reply to this cheap query proves the
// earlier ones are done. Its content is not used.
void XConnection::sync() const {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

}  // namespace tolvar::computer_use::x11
