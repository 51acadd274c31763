#pragma once
// Application events and per-call channel messages on their way to the pages' event streams.
//
// Every page the program serves opens one event stream when it loads; a window may show several
// pages at once (two browser tabs of the printed address, or the program's own window beside one).
// Application events go to every page of the windows they are for; a channel belongs to the one
// stream whose page made the call, so what is sent on it (a command's answer on its reply channel, the
// run events of a page's own send_message) reaches that page alone and never another page of the same
// window. A run's events still reach every page that watches the runs (watch_runs): the page that
// started the run on the run's own channel, every other one on a channel of its own (RunRegistry). What
// is emitted for a stream that has ended is dropped: a page that loads again opens a new stream and
// starts afresh.
//
// Any thread emits; the bridge's loop thread takes what is queued and writes it to the streams. A
// stream's backlog (queued here plus handed to its connection but not yet written) is bounded: a page
// that stops reading loses its stream instead of growing memory, and opens another when it reads again.
//
//   hub->emit("estop", R"({"latched":true,"source":"button"})");          // every page
//   hub->emit_to(WindowLabel::Hud, "run-status", status_json);              // every page of one window
//   ChannelSender channel = hub->open_channel(stream, 3);                   // a call's onEvent
//   channel.send(event_json);                                               // only that page
//   channel.send_delta("Hel", false);                                       // a fragment of an answer

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/host/admission/window.h"

namespace tolvar::app::host {

class EventHub;

/// One event stream, and so one page load: numbered by the hub from 1; 0 is no stream.
using StreamId = std::uint64_t;

namespace detail {
struct ChannelRegistration;
}

/// The sending end of one per-call channel: the number a page allocated for one of its calls, bound to
/// the event stream of that page. Cheap to copy; any thread may send. The channel is released when the
/// last copy is dropped.
class ChannelSender {
 public:
  /// A sender bound to nothing: every send fails.
  ChannelSender() = default;

  /// Queues `message_json` (one compact JSON value) for the channel's page. Messages sent one after
  /// another arrive in that order. Returns false when the message cannot reach the page: its stream has
  /// ended (the page was closed or reloaded), a later call of the page opened the same channel number,
  /// the stream's backlog is full, or the bridge has stopped.
  bool send(std::string_view message_json) const;
  /// Queues one delta of the channel (event_frames.h): `text` as the next fragment of an answer, or of
  /// the model's reasoning. Ordered with the channel's messages; fails as send() does.
  bool send_delta(std::string_view text, bool reasoning) const;

  /// Whether a send could still reach the page: the stream is open and no later call took the number.
  bool open() const;

  /// The channel's number as the page wrote it.
  std::uint64_t id() const;
  /// The stream of the page the channel reaches; 0 for a sender bound to nothing.
  StreamId stream() const;

 private:
  friend class EventHub;
  explicit ChannelSender(std::shared_ptr<detail::ChannelRegistration> registration)
      : m_registration(std::move(registration)) {}

  std::shared_ptr<detail::ChannelRegistration> m_registration;
};

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  /// `backlog_limit`: the most bytes a stream may have waiting; must exceed the largest frame.
  [[nodiscard]] static std::shared_ptr<EventHub> create(std::size_t backlog_limit);

  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Emitting: any thread. Pages cannot emit; only the core calls these.

  /// Sends the application event `event` with `payload_json` (compact JSON text) to every page.
  void emit(std::string_view event, std::string_view payload_json);
  /// Sends the application event to every page of the window `window`.
  void emit_to(WindowLabel window, std::string_view event, std::string_view payload_json);
  /// The channel `id` of a call made by the page of `stream`. Opening a number the page uses already
  /// takes it over: the earlier sender's messages are dropped from then on. For a stream that is not
  /// open (0, or one that has ended) the sender reaches nothing.
  ChannelSender open_channel(StreamId stream, std::uint64_t id);

  // The stream side: the bridge's loop thread only.

  /// Called, from the emitting thread, when frames wait and no wake-up is pending yet; the loop then
  /// calls take_all(). Must not block.
  void set_waker(std::function<void()> waker);

  /// A new stream of a page of `window` (0 once closed); its first frame, the opening comment, is
  /// queued at once.
  StreamId attach_stream(WindowLabel window);
  /// The stream has ended: what waits for it, and every channel bound to it, is let go.
  void detach_stream(StreamId stream);
  /// Queues the bridge's own `frame` (a liveness check) for `stream` alone.
  void queue_frame(StreamId stream, std::string_view frame);

  struct Pending {
    StreamId stream = 0;
    /// Frames to append to the stream, in order, in pieces: short frames joined, a long one (a whole
    /// long answer) alone, so that it is handed on without a copy. They count against the backlog until
    /// written().
    std::vector<std::string> pieces;
    /// The backlog overflowed: the stream must be ended (its page lost frames).
    bool overflowed = false;
  };
  /// Everything queued since the last call, per stream that has something or has overflowed.
  std::vector<Pending> take_all();
  /// `bytes` handed out for `stream` reached its socket.
  void written(StreamId stream, std::size_t bytes);
  /// Queues the keep-alive comment for every open stream.
  void keep_alive();
  /// Drops every stream and all that is queued; later emits are dropped. Irreversible.
  void close();

  /// Bytes the stream has waiting (queued or not yet written).
  std::size_t backlog(StreamId stream) const;
  /// How many channels are bound to open streams (those of ended streams are gone).
  std::size_t channel_count() const;

 private:
  friend class ChannelSender;
  friend struct detail::ChannelRegistration;

  struct StreamQueue {
    WindowLabel window = WindowLabel::Main;
    std::vector<std::string> queued;
    std::size_t backlog = 0;
    bool overflowed = false;
  };

  explicit EventHub(std::size_t backlog_limit) : m_backlog_limit(backlog_limit) {}

  /// Queues `frame`; a long one given as a string is taken rather than copied.
  bool enqueue_locked(StreamQueue& queue, std::string_view frame);
  bool enqueue_locked(StreamQueue& queue, std::string&& frame);
  /// Whether the queue takes `frame`; ends the stream's queue when it overflows.
  bool room_for(StreamQueue& queue, std::size_t frame);
  /// Queues `frame` for every stream of `window`, or of every window.
  void enqueue_all(std::string_view frame, std::optional<WindowLabel> window);
  /// Queues the channel's `frame` for its page.
  bool send_channel(const detail::ChannelRegistration& registration, std::string frame);
  bool channel_open(const detail::ChannelRegistration& registration) const;
  void release_channel(const detail::ChannelRegistration& registration);
  void wake_if_needed(std::unique_lock<std::mutex>& lock);

  const std::size_t m_backlog_limit;
  mutable std::mutex m_mutex;
  std::map<StreamId, StreamQueue> m_streams;
  // Which registration owns each (stream, channel number); ordered by stream, so that an ended
  // stream's channels go in one sweep.
  std::map<std::pair<StreamId, std::uint64_t>, std::uint64_t> m_channels;
  std::uint64_t m_last_registration = 0;
  StreamId m_last_stream = 0;
  std::function<void()> m_waker;
  bool m_wake_pending = false;
  bool m_closed = false;
};

}  // namespace tolvar::app::host
