#pragma once
// A bounded channel with many senders and one receiver.
//
// `send` waits while the channel is full (backpressure: a fast producer is held back by a slow consumer)
// and fails with WaitError::Closed once the receiver is gone. `recv` yields the items in the order they
// were sent and, after the last sender is gone and the queue is drained, WaitError::Closed (end of stream).
// Both waits end with WaitError::Cancelled as soon as their stop token is stopped.
//
//   auto [tx, rx] = make_channel<StreamItem>(256);
//   registry.spawn("stream", [tx = std::move(tx)](std::stop_token) mutable { ... (void)tx.send(item); });
//   while (auto item = rx.recv(token)) handle(*item);
//
// Handles share the channel through shared_ptr, so either side may outlive the other. A Sender may be
// copied, each copy counting as one sender; the Receiver is move-only. One handle object is used by one
// thread at a time; different handles of the same channel may be used from any threads.

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/runtime/wait_error.h"

namespace tolvar::base::runtime {

/// Why try_recv found nothing.
enum class TryRecvError {
  /// Nothing is queued, but a sender may still send.
  Empty,
  /// Nothing is queued and every sender is gone.
  Closed,
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable_any not_full;   // senders wait here
  std::condition_variable_any not_empty;  // the receiver waits here
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : m_state(other.m_state) {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Puts `item` at the end of the queue, waiting while the queue is full. Fails with WaitError::Closed
  /// when the receiver is gone (also while waiting), and with WaitError::Cancelled when `token` stops
  /// while the send has to wait; a send that finds room succeeds whatever the token says. A default
  /// token never stops. A failed send drops `item`.
  [[nodiscard]] std::expected<void, WaitError> send(T item, std::stop_token token = {}) {
    assert(m_state && "send on a moved-from Sender");
    auto& s = *m_state;
    {
      std::unique_lock lock(s.mutex);
      bool ready =
          s.not_full.wait(lock, token, [&] { return !s.receiver_alive || s.queue.size() < s.capacity; });
      if (!ready) return std::unexpected(WaitError::Cancelled);
      if (!s.receiver_alive) return std::unexpected(WaitError::Closed);
      s.queue.push_back(std::move(item));
    }
    s.not_empty.notify_one();
    return {};
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

  void release() {
    if (!m_state) return;
    bool last = false;
    {
      std::lock_guard lock(m_state->mutex);
      last = --m_state->senders == 0;
    }
    if (last) m_state->not_empty.notify_all();
    m_state.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  /// Closes the receiving side: waiting and later sends fail with WaitError::Closed, and the items still
  /// queued are destroyed.
  ~Receiver() { release(); }

  /// Takes the oldest item, waiting while the queue is empty. Fails with WaitError::Closed once the queue
  /// is empty and every sender is gone (end of stream), and with WaitError::Cancelled when `token` stops
  /// while the receive has to wait; a queued item is returned whatever the token says.
  [[nodiscard]] std::expected<T, WaitError> recv(std::stop_token token) {
    assert(m_state && "recv on a moved-from Receiver");
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    bool ready = s.not_empty.wait(lock, token, [&] { return !s.queue.empty() || s.senders == 0; });
    if (!ready) return std::unexpected(WaitError::Cancelled);
    return take(lock);
  }

  /// Takes the oldest item without waiting.
  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    assert(m_state && "try_recv on a moved-from Receiver");
    std::unique_lock lock(m_state->mutex);
    if (m_state->queue.empty())
      return std::unexpected(m_state->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    auto item = take(lock);
    return std::move(*item);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

  // Called with the lock held; releases it before waking the senders.
  std::expected<T, WaitError> take(std::unique_lock<std::mutex>& lock) {
    auto& s = *m_state;
    if (s.queue.empty()) return std::unexpected(WaitError::Closed);
    T item = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    // Every waiting sender is woken, not one: a woken sender whose token has just stopped leaves without
    // taking the free slot, and notify_one would then leave another sender asleep next to a free slot.
    s.not_full.notify_all();
    return item;
  }

  void release() {
    if (!m_state) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(m_state->mutex);
      m_state->receiver_alive = false;
      dropped.swap(m_state->queue);
    }
    m_state->not_full.notify_all();
    m_state.reset();
    // `dropped` goes here, outside the lock: an item's destructor may do anything.
  }

  std::shared_ptr<detail::ChannelState<T>> m_state;
};

/// A new channel of `capacity` slots (at least 1) with one sender and its receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity > 0 && "a channel needs at least one slot");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvar::base::runtime
