#pragma once
// The pages' event streams on the bridge's side. Each page load opens one (POST /ipc/events) and keeps
// it for as long as the page lives; the response never ends and carries what the hub queues for that
// stream. The stream's name, sent back in the "X-Event-Stream" response header, is what the page's
// commands carry in their own "X-Event-Stream" header, so that the channels of a call (its onEvent, its
// reply channel) reach the page that made it and no other page of the window.
//
//   open(message, WindowLabel::Main, previous, false)   a page's stream; ends the page's earlier one
//   find(WindowLabel::Main, name)                       the stream a command names
//   answer(WindowLabel::Main, name, check)              a page says it still reads its stream
//   drain()                                             writes what the hub has queued
//
// A window holds at most kPagesPerWindow streams of pages in a browser: a browser keeps six connections
// per site, each stream holds one of them for good, and the commands of every page (the emergency stop
// among them) need the rest. When a page needs a place and none is free, the bridge finds out which
// pages still read their streams: it asks each on its stream (a check frame) to answer within
// `alive_within`, and holds the new page's request meanwhile. A page that does not answer (a frozen
// background tab, a stopped browser) has its stream ended, with a last frame that says why, so the page
// shows it and opens a stream again when it runs again; the new page then gets its place. Only when
// every page answers is the new one refused, with a text that says so. The program's own window (its
// own token, WindowTokens) is never refused: its web view is not a browser's tab and has connections of
// its own, and it shows one page at a time, so when its places are taken the oldest of its streams,
// a page it no longer shows, makes room.
//
// When a stream ends, for whatever reason (the page closed its connection, the page was reloaded and
// named its earlier stream, the page stopped reading, the bridge stopped), nothing of it stays: its
// connection is closed, its queue and channels are let go.
//
// Everything here runs on the bridge's loop thread.

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/admission/connections.h"
#include "app/host/admission/window.h"
#include "app/host/streams/event_hub.h"
#include "base/glib/owned.h"

namespace tolvar::app::host {

/// The most pages of one window in a browser that may have an event stream at once; the program's own
/// window has as many places of its own.
inline constexpr std::size_t kPagesPerWindow = 4;
/// The header that names a page's event stream: in the stream's response and in the page's commands.
inline constexpr const char* kEventStreamHeader = "X-Event-Stream";

class EventStreams {
 public:
  /// Answers a request to open a stream that was held while pages were asked, and is refused after all,
  /// with the refusal text; its body has been read.
  using Refuse = std::function<void(SoupServerMessage* message, std::string text)>;

  /// `hub` and `connections` must outlive this object; sources run on `context`. A page asked whether
  /// it still reads its stream has `alive_within` to answer.
  EventStreams(std::shared_ptr<EventHub> hub, Connections& connections, GMainContext* context,
               std::chrono::milliseconds alive_within, Refuse refuse);
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;
  /// Lets go of every stream; their connections are closed by the server's disconnect.
  ~EventStreams();

  /// Makes `message` (an admitted POST /ipc/events of `window`) a page's stream and starts its response,
  /// or holds it while the window's pages are asked whether they still read theirs. `replaces`, when it
  /// names an open stream of the same window, is the page's earlier stream, which ends first.
  /// `own_window`: the page is the program's own window's. Fails with the refusal text when the window
  /// has kPagesPerWindow streams open and as many pages wait already.
  [[nodiscard]] std::expected<void, std::string> open(SoupServerMessage* message, WindowLabel window,
                                                      std::string_view replaces, bool own_window);
  /// The open stream of `window` named `name`; nullopt when there is none (it ended, or is another
  /// window's).
  [[nodiscard]] std::optional<StreamId> find(WindowLabel window, std::string_view name) const;

  enum class Answer {
    /// The page's stream is open, and the check it answers is the one it was sent (or none waits).
    Taken,
    /// No stream of the window has that name (any more).
    Ended,
    /// The text is not the check the stream was sent.
    Wrong,
  };
  /// The page of the stream `name` answers the check `check`: it still reads its stream.
  [[nodiscard]] Answer answer(WindowLabel window, std::string_view name, std::string_view check);
  /// Hands everything the hub has queued to the streams' connections; ends a stream whose page
  /// stopped reading.
  void drain();

  /// How many streams are open.
  [[nodiscard]] std::size_t size() const { return m_streams.size(); }

 private:
  struct Stream {
    SoupServerMessage* message = nullptr;
    WindowLabel window = WindowLabel::Main;
    bool own_window = false;
    std::string name;
    /// Watches the connection for the page's going away: a page never sends on its stream's
    /// connection after the request, so anything readable there is its end.
    base::glib::Owned<GSource> hang_up;
    /// The check the page was sent and has not answered yet; empty when none.
    std::string check;
  };
  /// The pages of a window being asked whether they still read their streams, and the requests that
  /// wait for the answer.
  struct Check {
    std::set<StreamId> asked;
    std::vector<SoupServerMessage*> waiting;
    /// When the pages' time is up, or at once when every asked page has answered or gone.
    base::glib::Owned<GSource> conclusion;
  };
  struct Anchor;

  [[nodiscard]] std::expected<void, std::string> start(SoupServerMessage* message, WindowLabel window,
                                                       bool own_window);
  /// Asks every page of `window` in a browser whether it still reads its stream.
  void ask(WindowLabel window, Check& check);
  /// The stream `id` has gone or answered: the check waits no longer for it.
  void settled(WindowLabel window, StreamId id);
  /// Ends the streams whose pages did not answer and lets the waiting requests in while places are free.
  void conclude(WindowLabel window);
  /// Forgets a held request that libsoup has finished.
  void forget_waiting(SoupServerMessage* message);
  void end(StreamId id);
  /// Ends the stream of a page that did not answer, with the frame that tells it why.
  void end_unanswered(StreamId id);
  void finished(StreamId id);
  void watch_hang_up(StreamId id, Stream& stream);
  [[nodiscard]] std::size_t count(WindowLabel window, bool own_window) const;
  [[nodiscard]] std::string full_text(WindowLabel window) const;

  std::shared_ptr<EventHub> m_hub;
  Connections& m_connections;
  GMainContext* m_context;
  std::chrono::milliseconds m_alive_within;
  Refuse m_refuse;
  std::map<StreamId, Stream> m_streams;
  std::map<WindowLabel, Check> m_checks;
  /// What the signal handlers of the streams' messages reach this object through; it outlives this
  /// object in the handlers' data and is cleared by the destructor.
  std::shared_ptr<Anchor> m_anchor;
};

}  // namespace tolvar::app::host
