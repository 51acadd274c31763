/*
 * Carries frames from any emitting thread to the loop thread through one queue per stream.
 * Emitters build a frame, append it under m_mutex and wake the loop if no wake-up is pending; the
 * loop then calls take_all(), writes the pieces and reports progress through written(). A stream's
 * backlog falls only on that report or when an overflow drops its queue. Channel sends pass an
 * ownership check first, so a sender whose number was taken over or whose stream has gone gets
 * false.
 */
#include "app/host/streams/event_hub.h"

#include <algorithm>

#include "app/host/streams/event_frames.h"

namespace tolvar::app::host {

namespace detail {

// Shared by all copies of a sender. The hub is held weakly, so a sender kept by a long run does
// not keep the hub alive; `registration` tells apart two openings of the same stream and id.
struct ChannelRegistration {
  ChannelRegistration(std::weak_ptr<EventHub> hub, StreamId stream, std::uint64_t id,
                      std::uint64_t registration)
      : hub(std::move(hub)), stream(stream), id(id), registration(registration) {}
  ChannelRegistration(const ChannelRegistration&) = delete;
  ChannelRegistration& operator=(const ChannelRegistration&) = delete;

  std::weak_ptr<EventHub> hub;
  StreamId stream;
  std::uint64_t id;
  std::uint64_t registration;

  // Releases the number unless a later call of the page took it over. Never runs under the hub's
  // lock: the registration is only made and dropped outside it.
  ~ChannelRegistration() {
    if (auto owner = hub.lock()) owner->release_channel(*this);
  }
};

}  // namespace detail

bool ChannelSender::send(std::string_view message_json) const {
  if (!m_registration) return false;
  auto hub = m_registration->hub.lock();
  return hub && hub->send_channel(*m_registration, channel_frame(m_registration->id, message_json));
}

bool ChannelSender::send_delta(std::string_view text, bool reasoning) const {
  if (!m_registration) return false;
  auto hub = m_registration->hub.lock();
  return hub && hub->send_channel(*m_registration, delta_frame(m_registration->id, text, reasoning));
}

bool ChannelSender::open() const {
  if (!m_registration) return false;
  auto hub = m_registration->hub.lock();
  return hub && hub->channel_open(*m_registration);
}

std::uint64_t ChannelSender::id() const {
  return m_registration ? m_registration->id : 0;
}

StreamId ChannelSender::stream() const {
  return m_registration ? m_registration->stream : 0;
}

// The constructor is private, so make_shared cannot reach it. The hub must be owned by a
// shared_ptr, because open_channel() hands out weak_from_this().
std::shared_ptr<EventHub> EventHub::create(std::size_t backlog_limit) {
  return std::shared_ptr<EventHub>(new EventHub(backlog_limit));
}

void EventHub::emit(std::string_view event, std::string_view payload_json) {
  enqueue_all(app_event_frame(event, payload_json), std::nullopt);
}

void EventHub::emit_to(WindowLabel window, std::string_view event, std::string_view payload_json) {
  enqueue_all(app_event_frame(event, payload_json), window);
}

void EventHub::enqueue_all(std::string_view frame, std::optional<WindowLabel> window) {
  std::unique_lock lock(m_mutex);
  for (auto& [id, queue] : m_streams)
    if (!window || queue.window == *window) enqueue_locked(queue, frame);
  wake_if_needed(lock);
}

ChannelSender EventHub::open_channel(StreamId stream, std::uint64_t id) {
  if (stream == 0) return ChannelSender();
  std::uint64_t registration = 0;
  {
    std::lock_guard lock(m_mutex);
    // If a page opens number 3 twice, getting registrations 7 and 8, the map holds 8. Sends from 7
    // then return false, and dropping 7 leaves the entry of 8 in place.
    registration = ++m_last_registration;
    // A channel of a stream that has ended is never recorded: nothing would ever remove it.
    if (m_streams.contains(stream)) m_channels[{stream, id}] = registration;
  }
  return ChannelSender(
      std::make_shared<detail::ChannelRegistration>(weak_from_this(), stream, id, registration));
}

bool EventHub::send_channel(const detail::ChannelRegistration& registration, std::string frame) {
  std::unique_lock lock(m_mutex);
  auto owner = m_channels.find({registration.stream, registration.id});
  if (owner == m_channels.end() || owner->second != registration.registration) return false;
  auto queue = m_streams.find(registration.stream);
  if (queue == m_streams.end()) return false;
  bool queued = enqueue_locked(queue->second, std::move(frame));
  // Wakes even when the frame was refused, since the loop must learn of an overflow to end the
  // stream.
  wake_if_needed(lock);
  return queued;
}

bool EventHub::channel_open(const detail::ChannelRegistration& registration) const {
  std::lock_guard lock(m_mutex);
  auto owner = m_channels.find({registration.stream, registration.id});
  return owner != m_channels.end() && owner->second == registration.registration;
}

void EventHub::release_channel(const detail::ChannelRegistration& registration) {
  std::lock_guard lock(m_mutex);
  auto owner = m_channels.find({registration.stream, registration.id});
  if (owner != m_channels.end() && owner->second == registration.registration) m_channels.erase(owner);
}

namespace {

/// A frame at least this long is queued and handed on as a piece of its own.
constexpr std::size_t kLongFrame = std::size_t{64} << 10;

}  // namespace

// Overflow is final: once the flag is set, no later frame is taken, even if the backlog falls
// again. With a limit of 1000 and 900 waiting, a frame of 100 fits and one of 101 overflows.
bool EventHub::room_for(StreamQueue& queue, std::size_t frame) {
  if (m_closed || queue.overflowed) return false;
  if (queue.backlog + frame <= m_backlog_limit) return true;
  // The page has stopped reading. Its stream ends (the loop sees the flag); what waits is let go now.
  queue.overflowed = true;
  // Only the queued bytes are subtracted. Those already handed out by take_all() stay counted
  // until written() reports them.
  for (const std::string& piece : queue.queued)
    queue.backlog -= piece.size();
  // Swapping with an empty vector frees the storage as well, which clear() would keep.
  std::vector<std::string>().swap(queue.queued);
  return false;
}

bool EventHub::enqueue_locked(StreamQueue& queue, std::string_view frame) {
  if (!room_for(queue, frame.size())) return false;
  // Short frames are joined until the last piece reaches kLongFrame, so a joined piece stays below
  // twice that size: 65535 bytes may still take another 65535.
  if (queue.queued.empty() || queue.queued.back().size() >= kLongFrame || frame.size() >= kLongFrame)
    queue.queued.emplace_back(frame);
  else
    queue.queued.back().append(frame);
  queue.backlog += frame.size();
  return true;
}

bool EventHub::enqueue_locked(StreamQueue& queue, std::string&& frame) {
  if (frame.size() < kLongFrame) return enqueue_locked(queue, std::string_view(frame));
  if (!room_for(queue, frame.size())) return false;
  // The size is added before the move, which leaves `frame` with unspecified contents.
  queue.backlog += frame.size();
  queue.queued.push_back(std::move(frame));
  return true;
}

void EventHub::wake_if_needed(std::unique_lock<std::mutex>& lock) {
  if (m_wake_pending || !m_waker) return;
  bool waiting = std::ranges::any_of(
      m_streams, [](const auto& entry) { return !entry.second.queued.empty() || entry.second.overflowed; });
  if (!waiting) return;
  // Set under the lock, so a burst of emits makes one call until take_all() clears the flag. The
  // waker is copied and called unlocked, so it may use the hub and set_waker() may replace it
  // meanwhile. The lock is released on this path, so callers must not touch guarded state
  // afterwards.
  m_wake_pending = true;
  std::function<void()> waker = m_waker;
  lock.unlock();
  waker();
}

void EventHub::set_waker(std::function<void()> waker) {
  std::unique_lock lock(m_mutex);
  m_waker = std::move(waker);
  // Forgets a wake-up given to the earlier waker, so frames that already wait are announced to the
  // new one at once.
  m_wake_pending = false;
  wake_if_needed(lock);
}

StreamId EventHub::attach_stream(WindowLabel window) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return 0;
  const StreamId stream = ++m_last_stream;
  m_streams.emplace(stream, StreamQueue{.window = window,
                                        .queued = {std::string(kStreamOpened)},
                                        .backlog = kStreamOpened.size(),
                                        .overflowed = false});
  return stream;
}

void EventHub::detach_stream(StreamId stream) {
  std::lock_guard lock(m_mutex);
  m_streams.erase(stream);
  // The senders of these channels may live on (a run keeps its channel); they find no entry from now on.
  m_channels.erase(m_channels.lower_bound({stream, 0}), m_channels.lower_bound({stream + 1, 0}));
}

void EventHub::queue_frame(StreamId stream, std::string_view frame) {
  std::unique_lock lock(m_mutex);
  auto queue = m_streams.find(stream);
  if (queue == m_streams.end()) return;
  enqueue_locked(queue->second, frame);
  wake_if_needed(lock);
}

std::vector<EventHub::Pending> EventHub::take_all() {
  std::lock_guard lock(m_mutex);
  // Cleared under the same lock that empties the queues, so a frame queued just after this call
  // causes a new wake-up.
  m_wake_pending = false;
  std::vector<Pending> pending;
  for (auto& [stream, queue] : m_streams) {
    if (queue.queued.empty() && !queue.overflowed) continue;
    // The overflow flag is not reset, so the stream is reported on each call until detach_stream()
    // removes it.
    pending.push_back(
        Pending{.stream = stream, .pieces = std::exchange(queue.queued, {}), .overflowed = queue.overflowed});
  }
  return pending;
}

void EventHub::written(StreamId stream, std::size_t bytes) {
  std::lock_guard lock(m_mutex);
  auto queue = m_streams.find(stream);
  if (queue == m_streams.end()) return;
  // Clamped because the count is unsigned: reporting more than is waiting gives 0 instead of
  // wrapping round.
  queue->second.backlog -= std::min(bytes, queue->second.backlog);
}

void EventHub::keep_alive() {
  enqueue_all(kKeepAlive, std::nullopt);
}

void EventHub::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  m_streams.clear();
  // The map holds only numbers, not registrations, so clearing it runs no ChannelRegistration
  // destructor, which would try to take this mutex again.
  m_channels.clear();
  m_waker = nullptr;
}

std::size_t EventHub::backlog(StreamId stream) const {
  std::lock_guard lock(m_mutex);
  auto queue = m_streams.find(stream);
  return queue == m_streams.end() ? 0 : queue->second.backlog;
}

std::size_t EventHub::channel_count() const {
  std::lock_guard lock(m_mutex);
  return m_channels.size();
}

}  // namespace tolvar::app::host
