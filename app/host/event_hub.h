#pragma once
// Application events and per-call channel messages on their way to the windows' event streams.
//
// Any thread emits; the bridge's loop thread takes what is queued and writes it to the streams. Each
// window has at most one stream (its page's); what is emitted while a window has none is dropped, as
// for a window being reloaded. A window's backlog (queued here plus handed to the stream but not yet
// written to its socket) is bounded: a page that stops reading loses its stream instead of growing
// memory, and re-opens one when it reads again.
//
//   hub->emit("estop", R"({"latched":true,"source":"button"})");          // every window
//   hub->emit_to(WindowLabel::Hud, "run-status", status_json);              // one window
//   ChannelSender channel = call.open_channel(3);                           // a call's onEvent
//   channel.send(event_json);                                               // only that window's page

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/host/window.h"

namespace tolvar::app::host {

class EventHub;

namespace detail {
struct ChannelRegistration;
}

/// The sending end of one per-call channel: the number a page allocated for one of its calls, bound to
/// the window that made the call. Cheap to copy; any thread may send. The channel is released when the
/// last copy is dropped.
class ChannelSender {
 public:
  /// A sender bound to nothing: every send fails.
  ChannelSender() = default;

  /// Queues `message_json` (one compact JSON value) for the page of the channel's window. Messages
  /// sent one after another arrive in that order. Returns false when the message cannot reach the page:
  /// a later call of the window opened the same channel number (the page was reloaded), the window has
  /// no stream, its backlog is full, or the bridge has stopped.
  bool send(std::string_view message_json) const;

  /// The channel's number as the page wrote it.
  std::uint64_t id() const;
  WindowLabel window() const;

 private:
  friend class EventHub;
  explicit ChannelSender(std::shared_ptr<detail::ChannelRegistration> registration)
      : m_registration(std::move(registration)) {}

  std::shared_ptr<detail::ChannelRegistration> m_registration;
};

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  /// `backlog_limit`: the most bytes a window's stream may have waiting; must exceed the largest frame.
  [[nodiscard]] static std::shared_ptr<EventHub> create(std::size_t backlog_limit);

  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Emitting: any thread. Pages cannot emit; only the core calls these.

  /// Sends the application event `event` with `payload_json` (compact JSON text) to every window.
  void emit(std::string_view event, std::string_view payload_json);
  /// Sends the application event to the one window `window`.
  void emit_to(WindowLabel window, std::string_view event, std::string_view payload_json);
  /// The channel `id` of a call made by `window`. Opening a number the window already uses takes it
  /// over: the earlier sender's messages are dropped from then on.
  ChannelSender open_channel(WindowLabel window, std::uint64_t id);

  // The stream side: the bridge's loop thread only.

  /// Called, from the emitting thread, when frames wait and no wake-up is pending yet; the loop then
  /// calls take_all(). Must not block.
  void set_waker(std::function<void()> waker);

  /// Makes a new stream the window's one and returns its number (0 once closed); its first frame, the
  /// opening comment, is queued at once. The window's earlier stream, if any, is stale from now on (the
  /// caller ends it).
  std::uint64_t attach_stream(WindowLabel window);
  /// The stream `stream` of `window` has ended; nothing is queued for the window until the next attach.
  void detach_stream(WindowLabel window, std::uint64_t stream);

  struct Pending {
    WindowLabel window = WindowLabel::Main;
    std::uint64_t stream = 0;
    /// Frames to append to the stream, in order; they count against the backlog until written().
    std::string bytes;
    /// The backlog overflowed: the stream must be ended (its page lost frames).
    bool overflowed = false;
  };
  /// Everything queued since the last call, per window that has something or has overflowed.
  std::vector<Pending> take_all();
  /// `bytes` handed out for `stream` reached its socket.
  void written(WindowLabel window, std::uint64_t stream, std::size_t bytes);
  /// Queues the keep-alive comment for every open stream.
  void keep_alive();
  /// Drops every stream and all that is queued; later emits are dropped. Irreversible.
  void close();

  /// Bytes the window's stream has waiting (queued or not yet written).
  std::size_t backlog(WindowLabel window) const;

 private:
  friend class ChannelSender;
  friend struct detail::ChannelRegistration;

  struct WindowQueue {
    std::uint64_t stream = 0;  // 0: no stream
    std::string queued;
    std::size_t backlog = 0;
    bool overflowed = false;
  };

  explicit EventHub(std::size_t backlog_limit) : m_backlog_limit(backlog_limit) {}

  bool enqueue(WindowLabel window, std::string frame);
  bool enqueue_locked(WindowQueue& queue, std::string_view frame);
  bool send_channel(const detail::ChannelRegistration& registration, std::string_view message_json);
  void release_channel(const detail::ChannelRegistration& registration);
  void wake_if_needed(std::unique_lock<std::mutex>& lock);
  WindowQueue& queue_of(WindowLabel window) { return m_windows[static_cast<std::size_t>(window)]; }
  const WindowQueue& queue_of(WindowLabel window) const {
    return m_windows[static_cast<std::size_t>(window)];
  }

  const std::size_t m_backlog_limit;
  mutable std::mutex m_mutex;
  std::array<WindowQueue, kWindowLabels.size()> m_windows{};
  // Which registration owns each (window, channel number).
  std::map<std::pair<WindowLabel, std::uint64_t>, std::uint64_t> m_channels;
  std::uint64_t m_last_registration = 0;
  std::uint64_t m_last_stream = 0;
  std::function<void()> m_waker;
  bool m_wake_pending = false;
  bool m_closed = false;
};

}  // namespace tolvar::app::host
