/*
 * Queues event frames per window under one mutex and hands them to a loop in batches. Emitters and
 * channel senders build a frame, append it to a window's queue and call the waker unless a wake-up
 * is already outstanding; take_all() then moves the bytes out, and written() later credits them
 * back. A nonzero stream number marks a window as receiving, and a registration number decides
 * which sender owns a channel.
 */
#include "app/host/event_hub.h"

#include <algorithm>

#include "app/host/event_frames.h"

namespace tolvar::app::host {

namespace detail {

// Ties one open_channel() call to its map entry. Sender copies share a single object, so the
// destructor runs once, with the last of them. The hub is held weakly, so an idle sender does not
// keep it alive. Copying is deleted because a destroyed copy would release a number still in use.
struct ChannelRegistration {
  ChannelRegistration(std::weak_ptr<EventHub> hub, WindowLabel window, std::uint64_t id,
                      std::uint64_t registration)
      : hub(std::move(hub)), window(window), id(id), registration(registration) {}
  ChannelRegistration(const ChannelRegistration&) = delete;
  ChannelRegistration& operator=(const ChannelRegistration&) = delete;

  std::weak_ptr<EventHub> hub;
  WindowLabel window;
  std::uint64_t id;
  std::uint64_t registration;

  // Releases the number unless a later call of the window took it over. Never runs under the hub's
  // lock: the registration is only made and dropped outside it.
  ~ChannelRegistration() {
    if (auto owner = hub.lock()) owner->release_channel(*this);
  }
};

}  // namespace detail

bool ChannelSender::send(std::string_view message_json) const {
  if (!m_registration) return false;
  auto hub = m_registration->hub.lock();
  return hub && hub->send_channel(*m_registration, message_json);
}

std::uint64_t ChannelSender::id() const {
  return m_registration ? m_registration->id : 0;
}

WindowLabel ChannelSender::window() const {
  return m_registration ? m_registration->window : WindowLabel::Main;
}

std::shared_ptr<EventHub> EventHub::create(std::size_t backlog_limit) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is what lets
  // open_channel() call weak_from_this().
  return std::shared_ptr<EventHub>(new EventHub(backlog_limit));
}

void EventHub::emit(std::string_view event, std::string_view payload_json) {
  std::string frame = app_event_frame(event, payload_json);
  std::unique_lock lock(m_mutex);
  for (WindowQueue& queue : m_windows)
    enqueue_locked(queue, frame);
  wake_if_needed(lock);
}

void EventHub::emit_to(WindowLabel window, std::string_view event, std::string_view payload_json) {
  enqueue(window, app_event_frame(event, payload_json));
}

ChannelSender EventHub::open_channel(WindowLabel window, std::uint64_t id) {
  std::uint64_t registration = 0;
  {
    std::lock_guard lock(m_mutex);
    // Registration numbers only grow, so overwriting the map entry is enough to disown an earlier
    // sender: its stored number no longer matches.
    registration = ++m_last_registration;
    m_channels[{window, id}] = registration;
  }
  return ChannelSender(
      std::make_shared<detail::ChannelRegistration>(weak_from_this(), window, id, registration));
}

bool EventHub::send_channel(const detail::ChannelRegistration& registration, std::string_view message_json) {
  std::string frame = channel_frame(registration.id, message_json);
  std::unique_lock lock(m_mutex);
  auto owner = m_channels.find({registration.window, registration.id});
  // Checked under the same lock as the enqueue, so no takeover can slip in between the two.
  if (owner == m_channels.end() || owner->second != registration.registration) return false;
  bool queued = enqueue_locked(queue_of(registration.window), frame);
  wake_if_needed(lock);
  return queued;
}

void EventHub::release_channel(const detail::ChannelRegistration& registration) {
  std::lock_guard lock(m_mutex);
  auto owner = m_channels.find({registration.window, registration.id});
  // A sender that was taken over still ends up here; comparing numbers keeps it from erasing its
  // successor's entry.
  if (owner != m_channels.end() && owner->second == registration.registration) m_channels.erase(owner);
}

bool EventHub::enqueue(WindowLabel window, std::string frame) {
  std::unique_lock lock(m_mutex);
  bool queued = enqueue_locked(queue_of(window), frame);
  wake_if_needed(lock);
  return queued;
}

// The caller holds m_mutex. A frame that brings the backlog exactly to the limit is still
// accepted.
bool EventHub::enqueue_locked(WindowQueue& queue, std::string_view frame) {
  if (m_closed || queue.stream == 0 || queue.overflowed) return false;
  if (queue.backlog + frame.size() > m_backlog_limit) {
    // The page has stopped reading. Its stream ends (the loop sees the flag); what waits is let go now.
    queue.overflowed = true;
    // Only the queued part is subtracted; bytes already handed to the loop stay counted until
    // written(). The swap below gives up the string's capacity too, which clear() need not do.
    queue.backlog -= queue.queued.size();
    std::string().swap(queue.queued);
    return false;
  }
  queue.queued.append(frame);
  queue.backlog += frame.size();
  return true;
}

// May return with the lock released, so callers touch no guarded state afterwards. The flag is set
// before unlocking so that concurrent emitters do not wake again, and the waker runs unlocked,
// from a copy, so it may call the hub or be replaced meanwhile.
void EventHub::wake_if_needed(std::unique_lock<std::mutex>& lock) {
  if (m_wake_pending || !m_waker) return;
  bool waiting = std::ranges::any_of(m_windows, [](const WindowQueue& queue) {
    return queue.stream != 0 && (!queue.queued.empty() || queue.overflowed);
  });
  if (!waiting) return;
  m_wake_pending = true;
  std::function<void()> waker = m_waker;
  lock.unlock();
  waker();
}

void EventHub::set_waker(std::function<void()> waker) {
  std::unique_lock lock(m_mutex);
  m_waker = std::move(waker);
  // Forgets a wake-up given to the previous waker, so frames already waiting are announced to the
  // new one.
  m_wake_pending = false;
  wake_if_needed(lock);
}

std::uint64_t EventHub::attach_stream(WindowLabel window) {
  std::lock_guard lock(m_mutex);
  WindowQueue& queue = queue_of(window);
  // Clears the old stream's backlog and overflow flag along with its bytes.
  queue = WindowQueue{};
  if (m_closed) return 0;
  queue.stream = ++m_last_stream;
  queue.queued = kStreamOpened;
  queue.backlog = kStreamOpened.size();
  return queue.stream;
}

void EventHub::detach_stream(WindowLabel window, std::uint64_t stream) {
  std::lock_guard lock(m_mutex);
  WindowQueue& queue = queue_of(window);
  // A late detach for a replaced stream carries an old number and leaves the new stream alone.
  if (queue.stream == stream) queue = WindowQueue{};
}

std::vector<EventHub::Pending> EventHub::take_all() {
  std::lock_guard lock(m_mutex);
  // Cleared under the lock that takes the bytes, so a frame queued afterwards triggers a fresh
  // wake-up.
  m_wake_pending = false;
  std::vector<Pending> pending;
  for (WindowLabel window : kWindowLabels) {
    WindowQueue& queue = queue_of(window);
    if (queue.stream == 0 || (queue.queued.empty() && !queue.overflowed)) continue;
    // The backlog and the overflow flag are left as they are: an overflowed stream is reported on
    // every call until it is detached or replaced.
    pending.push_back(Pending{.window = window,
                              .stream = queue.stream,
                              .bytes = std::exchange(queue.queued, std::string()),
                              .overflowed = queue.overflowed});
  }
  return pending;
}

void EventHub::written(WindowLabel window, std::uint64_t stream, std::size_t bytes) {
  std::lock_guard lock(m_mutex);
  WindowQueue& queue = queue_of(window);
  if (queue.stream != stream) return;
  // Clamped so that an excessive count cannot wrap the unsigned backlog.
  queue.backlog -= std::min(bytes, queue.backlog);
}

void EventHub::keep_alive() {
  std::unique_lock lock(m_mutex);
  for (WindowQueue& queue : m_windows)
    enqueue_locked(queue, kKeepAlive);
  wake_if_needed(lock);
}

void EventHub::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  m_windows.fill(WindowQueue{});
  m_channels.clear();
  m_waker = nullptr;
}

std::size_t EventHub::backlog(WindowLabel window) const {
  std::lock_guard lock(m_mutex);
  return queue_of(window).backlog;
}

}  // namespace tolvar::app::host
