#pragma once
// The bytes of a request's head as the server read them off its connection. libsoup hands on only what
// it made of a head: a line it could not take is dropped without a trace ("Host : evil"), a CR inside a
// value becomes a space, a NUL byte is taken out. The admission judges the bytes themselves
// (request_head.h), so it knows whether another reader of them could read them otherwise.
//
// recording_stream() puts a stream between the connection and libsoup that copies what libsoup reads, up
// to the empty line that ends the head (as libsoup finds it: after any empty lines before the request
// line, the first line feed followed by an empty line); the body passes untouched. libsoup would keep a
// head of any length: one that goes on past kMaxHead bytes fails the read, and libsoup closes the
// connection. Once the head has ended, and before libsoup has its last bytes, the stream may answer the
// request itself (HeadAnswer): libsoup's read then fails, and libsoup closes the connection without
// having parsed the head.
//
//   auto head = std::make_shared<RecordedHead>();
//   soup_server_accept_iostream(server, recording_stream(connection, head, answer).get(), local, remote,
//                               nullptr);
//   …   // at "got-headers": head->complete(), head->bytes()
//
// A RecordedHead is written by the thread that reads the connection (the server's) and read by that thread
// alone; the HeadAnswer is called on that thread.

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/glib/owned.h"

namespace tolvar::app::host {

class RecordedHead {
 public:
  /// The most of a head that is kept; a browser's heads are a few KiB.
  static constexpr std::size_t kMaxHead = 64 * 1024;

  /// Takes the next bytes read from the connection.
  void take(std::string_view read);
  /// Whether the head has ended: its bytes are all there, the empty line that ends it included.
  [[nodiscard]] bool complete() const { return m_complete; }
  /// Whether the head went on past kMaxHead bytes without ending.
  [[nodiscard]] bool too_long() const { return m_too_long; }
  /// What has been read of the head, up to its end.
  [[nodiscard]] std::string_view bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
  bool m_complete = false;
  bool m_too_long = false;
};

/// Called once the request's head has ended, with the connection and the head's bytes; true when it
/// answered the request on the connection, of which libsoup then reads nothing more.
using HeadAnswer = std::function<bool(GIOStream* connection, std::string_view head)>;

/// A stream for libsoup that reads and writes `connection` and copies into `head` what is read of the
/// request's head, which `answer` (when given) may answer once it has ended. Closing it closes
/// `connection`.
[[nodiscard]] base::glib::ObjectPtr<GIOStream> recording_stream(GIOStream* connection,
                                                                std::shared_ptr<RecordedHead> head,
                                                                HeadAnswer answer = {});

}  // namespace tolvar::app::host
