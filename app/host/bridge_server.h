#pragma once
// The bridge between the windows and the core: an HTTP server on 127.0.0.1, at a port the system picks,
// running on a GLib main loop (libsoup 3).
//
//   GET  /, /assets/…     the front end's files, with the page policy (no token needed)
//   POST /ipc/<command>   one command; the JSON argument object in, the JSON reply out
//   POST /ipc/events      a page's event stream (EventStreams): application events and the messages
//                         of the page's channels; its name comes back in "X-Event-Stream"
//   POST /ipc/alive       a page's answer to the check its stream carried ({"check":"<text>"}, naming
//                         its stream): it still reads it
//
// Who may connect and what a request may do is admission/'s: the connections (Connections, this
// user's only), and each request judged from its head as soon as that is in (RequestAdmission: exact
// Host and Origin, a window's token deciding the window and so the commands it may call, bounded JSON
// bodies, the page's event stream for the call's channels; a request whose sender hung up before its
// owner could be named is served only the emergency stop). A refused request is answered at once with
// a JSON string holding the reason and its connection closed, so not one byte of its body is read; an
// admitted one is read up to its limit and no further. One whose Transfer-Encoding libsoup does not know
// (neither "chunked" nor "identity") libsoup answers itself, before its head is handed on: "501 Not
// Implemented", no body, none of its own read, and the connection closed. No CORS header is ever sent, so no
// other origin can read a reply. The files are static_files' (FileServer).
//
// A command names the event stream of the page that sends it ("X-Event-Stream: <name>"); the channels
// of the call (its onEvent argument, its reply channel) are bound to that stream, so what they carry
// reaches that page and no other page of the window.
//
// A command whose answer may be long in coming (CommandHandler::takes_long) does not hold its request
// when the page names a reply channel ("X-Reply-Channel: <n>", a channel number of the page's own): the
// request is answered at once with 202 and the answer follows on that channel of the page's event
// stream as {"ok":true,"value":<result>} or {"ok":false,"error":"<error text>"}. A browser keeps only
// six connections per site; requests left waiting on a provider would take them all, and the
// emergency stop would wait behind them.
//
// A long result (a chat's history) is answered in pieces as the command makes them (ReplyInPieces):
// chunked, each piece let go of once written, and made no faster than the page reads them. When the
// command fails after a piece went out, the connection is cut before the reply's last chunk, so the page
// sees a failed request, never a short result that reads as whole.
//
// Connections are the bridge's own (Connections): limited in number, cut when idle, and accepted again
// after the process ran out of descriptors. Each carries one request and every response of the bridge's
// says "Connection: close" and "Cache-Control: no-store" (pages, files and replies may all carry what a
// disk cache must not keep); libsoup's own 501 above says neither, and carries nothing to keep.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/host/admission/connections.h"
#include "app/host/admission/window.h"
#include "app/host/admission/window_tokens.h"
#include "app/host/command_handler.h"
#include "app/host/static_files.h"
#include "app/host/streams/event_hub.h"

namespace tolvar::app::host {

struct BridgeOptions {
  /// The largest request body of a command other than send_message, in bytes.
  std::size_t body_limit = std::size_t{1} << 20;
  /// The largest body of send_message, whose images travel inside it.
  std::size_t send_message_body_limit = std::size_t{32} << 20;
  /// The most bytes a page's event stream may have waiting before it is ended; above the largest
  /// run event (screenshots travel in them).
  std::size_t backlog_limit = std::size_t{64} << 20;
  /// How often every event stream gets a keep-alive comment; it also finds streams whose page is gone.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  /// How long a page has to answer when it is asked whether it still reads its stream (EventStreams).
  std::chrono::milliseconds alive_within = std::chrono::seconds(3);
  /// How many connections, and for how long idle ones, the bridge holds.
  ConnectionLimits connections{};
  /// The most bytes of a reply in pieces that wait for the page to read them: the command making it
  /// waits while its pieces not yet taken make this much (ReplyInPieces).
  std::size_t unread_reply_limit = std::size_t{4} << 20;
};

class BridgeServer {
 public:
  /// Listens on 127.0.0.1 at a free port, with a fresh token per window. The server runs on the calling
  /// thread's default GLib main context, which that thread must keep running; every other member
  /// function but events() and the accessors must be called on that thread too, the destructor
  /// included. `handler` must outlive the server. Fails with the reason when it cannot listen.
  [[nodiscard]] static std::expected<std::unique_ptr<BridgeServer>, std::string> start(
      StaticFiles files, CommandHandler& handler, BridgeOptions options = {});

  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;
  /// Stops listening and ends every connection; calls still running answer into nothing, and emits
  /// through events() are dropped from then on.
  ~BridgeServer();

  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>".
  std::string origin() const;
  /// The address of `window`'s page with the window's token in the fragment ("#token=…"), which a
  /// browser never sends: what the user opens in a browser. A secret: show it to the user, never log it.
  std::string page_address(WindowLabel window) const;
  /// The address of `window`'s page alone, for a window that hands the page its token itself and so
  /// keeps it out of every address a web engine may store.
  std::string page_url(WindowLabel window) const;
  const WindowTokens& tokens() const;

  /// Application events and channels. Thread-safe; may outlive the server.
  std::shared_ptr<EventHub> events() const;
  /// How many pages' event streams are open; on the server's thread only.
  std::size_t open_streams() const;
  /// How many replies in pieces wait for their pages to read what they were given; any thread.
  std::size_t replies_waiting_on_pages() const;

  struct Impl;

 private:
  explicit BridgeServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

}  // namespace tolvar::app::host
