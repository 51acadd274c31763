#pragma once
// The pages' event streams on the bridge's side. Each page load opens one (POST /ipc/events) and keeps
// it for as long as the page lives; the response never ends and carries what the hub queues for that
// stream. The stream's name, sent back in the "X-Event-Stream" response header, is what the page's
// commands carry in their own "X-Event-Stream" header, so that the channels of a call (its onEvent, its
// reply channel) reach the page that made it and no other page of the window.
//
//   open(message, WindowLabel::Main, previous)   a page's stream; ends the page's earlier one
//   find(WindowLabel::Main, name)                the stream a command names
//   drain()                                      writes what the hub has queued
//
// A window holds at most kPagesPerWindow streams: a browser keeps six connections per site, each
// stream holds one of them for good, and the commands of every page (the emergency stop among them)
// need the rest. A page beyond the bound is refused with a text that says so.
//
// When a stream ends, for whatever reason (the page closed its connection, the page was reloaded and
// named its earlier stream, the page stopped reading, the bridge stopped), nothing of it stays: its
// connection is closed, its queue and channels are let go.
//
// Everything here runs on the bridge's loop thread.

#include <libsoup/soup.h>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/connections.h"
#include "app/host/event_hub.h"
#include "app/host/window.h"
#include "base/glib/owned.h"

namespace tolvar::app::host {

/// The most pages of one window that may have an event stream at once.
inline constexpr std::size_t kPagesPerWindow = 4;
/// The header that names a page's event stream: in the stream's response and in the page's commands.
inline constexpr const char* kEventStreamHeader = "X-Event-Stream";

class EventStreams {
 public:
  /// `hub` and `connections` must outlive this object; sources run on `context`.
  EventStreams(std::shared_ptr<EventHub> hub, Connections& connections, GMainContext* context);
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;
  /// Lets go of every stream; their connections are closed by the server's disconnect.
  ~EventStreams();

  /// Makes `message` (an admitted POST /ipc/events of `window`) a page's stream and starts its response.
  /// `replaces`, when it names an open stream of the same window, is the page's earlier stream, which
  /// ends first. Fails with the refusal text when the window has kPagesPerWindow streams open.
  [[nodiscard]] std::expected<void, std::string> open(SoupServerMessage* message, WindowLabel window,
                                                      std::string_view replaces);
  /// The open stream of `window` named `name`; nullopt when there is none (it ended, or is another
  /// window's).
  [[nodiscard]] std::optional<StreamId> find(WindowLabel window, std::string_view name) const;
  /// Hands everything the hub has queued to the streams' connections; ends a stream whose page
  /// stopped reading.
  void drain();

  /// How many streams are open.
  [[nodiscard]] std::size_t size() const { return m_streams.size(); }

 private:
  struct Stream {
    SoupServerMessage* message = nullptr;
    WindowLabel window = WindowLabel::Main;
    std::string name;
    /// Watches the connection for the page's going away: a page never sends on its stream's
    /// connection after the request, so anything readable there is its end.
    base::glib::Owned<GSource> hang_up;
  };
  struct Anchor;

  void end(StreamId id);
  void finished(StreamId id);
  void watch_hang_up(StreamId id, Stream& stream);
  [[nodiscard]] std::size_t count(WindowLabel window) const;

  std::shared_ptr<EventHub> m_hub;
  Connections& m_connections;
  GMainContext* m_context;
  std::map<StreamId, Stream> m_streams;
  /// What the signal handlers of the streams' messages reach this object through; it outlives this
  /// object in the handlers' data and is cleared by the destructor.
  std::shared_ptr<Anchor> m_anchor;
};

}  // namespace tolvar::app::host
