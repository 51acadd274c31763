#pragma once
// One connection to the X server of DISPLAY, with the small requests every part of the backend needs:
// atoms, window properties and a round trip. XCB connections are thread-safe, so one connection may
// serve several threads at once.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

namespace tolvar::computer_use::x11 {

class XConnection {
 public:
  /// Connects to DISPLAY; fails with "cannot open the X display "{}": {}" (name and XCB's reason).
  [[nodiscard]] static std::expected<std::shared_ptr<XConnection>, std::string> open();

  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  [[nodiscard]] xcb_connection_t* get() const { return m_connection; }
  [[nodiscard]] xcb_screen_t* screen() const { return m_screen; }
  [[nodiscard]] xcb_window_t root() const { return m_screen->root; }
  /// False once the connection broke (the server went away).
  [[nodiscard]] bool alive() const { return xcb_connection_has_error(m_connection) == 0; }

  /// The atom of `name`, interned when the server does not know it yet; XCB_ATOM_NONE on failure.
  [[nodiscard]] xcb_atom_t atom(std::string_view name) const;
  /// The atom of `name` only when some client interned it; XCB_ATOM_NONE otherwise.
  [[nodiscard]] xcb_atom_t existing_atom(std::string_view name) const;

  /// The raw value of a property of format 8 (bytes), up to `max_bytes`; none when it is absent or of
  /// another type (`type` XCB_ATOM_ANY accepts any).
  [[nodiscard]] std::optional<std::string> bytes_property(xcb_window_t window, xcb_atom_t property,
                                                          xcb_atom_t type, std::uint32_t max_bytes) const;
  /// The 32-bit values of a property (CARDINAL, WINDOW, ATOM), at most `max_items`; none when absent.
  [[nodiscard]] std::optional<std::vector<std::uint32_t>> u32_property(xcb_window_t window,
                                                                       xcb_atom_t property, xcb_atom_t type,
                                                                       std::uint32_t max_items) const;

  /// Waits until the server has handled every request sent so far.
  void sync() const;

  /// Whether an event that came with `sequence` (its full sequence number) was made while one of this
  /// connection's latest server grabs (ServerGrab) held, when the server handled no other client's
  /// request: by this connection's own requests, or by input.
  [[nodiscard]] bool inside_own_grab(std::uint32_t sequence) const;

 private:
  friend class ServerGrab;

  XConnection(xcb_connection_t* connection, xcb_screen_t* screen)
      : m_connection(connection), m_screen(screen) {}

  // The sequence numbers of a grab's request and of its release.
  void note_grab(std::uint32_t grab, std::uint32_t ungrab) const;

  xcb_connection_t* m_connection;
  xcb_screen_t* m_screen;
  mutable std::mutex m_grabs_mutex;
  // The latest grabs, oldest first.
  mutable std::deque<std::pair<std::uint32_t, std::uint32_t>> m_grabs;
};

/// Grabs the X server for as long as it lives: no other client's request is handled meanwhile. The
/// connection remembers the grab (XConnection::inside_own_grab).
class ServerGrab {
 public:
  explicit ServerGrab(const XConnection& x) : m_x(x), m_grab(xcb_grab_server(m_x.get()).sequence) {}
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  ~ServerGrab() {
    m_x.note_grab(m_grab, xcb_ungrab_server(m_x.get()).sequence);
    xcb_flush(m_x.get());
  }

  /// The number of the grab's request: no two grabs on one connection share it.
  [[nodiscard]] std::uint32_t sequence() const { return m_grab; }

 private:
  const XConnection& m_x;
  std::uint32_t m_grab;
};

/// Frees an XCB reply or error (they are malloc'ed).
struct FreeDeleter {
  void operator()(void* p) const;
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

/// The text of an X error for messages: "BadValue (request 12.3)" style, from its codes.
[[nodiscard]] std::string x_error_text(const xcb_generic_error_t& error);

/// An X error as XCB hands it over (a checked request's, or a reply function's out-parameter), freed
/// with its holder:
///   xcb_generic_error_t* raw = nullptr;
///   Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, cookie, &raw));
///   const XError error(raw);
using XError = Reply<xcb_generic_error_t>;

/// The error of the checked request `cookie`, none when it succeeded; waits for the server's answer.
[[nodiscard]] XError request_error(xcb_connection_t* connection, xcb_void_cookie_t cookie);

/// The text of the first error among the checked requests `cookies`, none when all succeeded; waits for
/// the server's answers.
[[nodiscard]] std::optional<std::string> first_error(xcb_connection_t* connection,
                                                     const std::vector<xcb_void_cookie_t>& cookies);

/// Why a reply did not come: the text of `error`, or "the X connection is closed" when there is none.
[[nodiscard]] std::string reply_failure(const XError& error);

/// A 1x1 unmapped input-only window of `x`, left alone by the window manager (override-redirect). The X
/// server destroys it when the connection closes, however the process ended, so a property on it tells
/// other clients that this connection still lives. Fails with "cannot create the typist's window: …".
[[nodiscard]] std::expected<xcb_window_t, std::string> create_owner_window(const XConnection& x);

}  // namespace tolvar::computer_use::x11
