#pragma once
// A one-shot slot: one value handed from one sender to one receiver, once.
//
//   auto [answer_tx, answer_rx] = make_oneshot<ApprovalResponse>();
//   pending.emplace(id, std::move(answer_tx));
//   auto answer = answer_rx.recv(run_token);   // the answer, Closed, or Cancelled
//
// The receiver sees a sender that was dropped without sending (WaitError::Closed), and the sender sees a
// receiver that is gone (its send fails with WaitError::Closed). Both handles are move-only and share the
// slot through shared_ptr; each may be used from any thread, one thread at a time.

#include <cassert>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/runtime/wait_error.h"

namespace tolvar::base::runtime {

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  /// Dropping a sender that has not sent tells the receiver that no value will come.
  ~OneshotSender() { release(); }

  /// Hands `value` to the receiver; never waits. Fails with WaitError::Closed when the receiver is gone
  /// (the value is dropped). After it the sender is spent: a sender sends at most once.
  [[nodiscard]] std::expected<void, WaitError> send(T value) {
    assert(m_state && "send on a spent or moved-from OneshotSender");
    auto state = std::move(m_state);
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (!state->receiver_alive) return std::unexpected(WaitError::Closed);
      state->value.emplace(std::move(value));
    }
    state->cv.notify_all();
    return {};
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}

  void release() {
    if (!m_state) return;
    {
      std::lock_guard lock(m_state->mutex);
      m_state->sender_done = true;
    }
    m_state->cv.notify_all();
    m_state.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  /// Dropping the receiver makes a later send fail; a value already sent is destroyed with the slot.
  ~OneshotReceiver() { release(); }

  /// Waits for the value. Fails with WaitError::Closed when the sender was dropped without sending (or the
  /// value was already taken), and with WaitError::Cancelled when `token` stops while the receive has to
  /// wait; a value already sent is returned whatever the token says.
  [[nodiscard]] std::expected<T, WaitError> recv(std::stop_token token) {
    assert(m_state && "recv on a moved-from OneshotReceiver");
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (!s.cv.wait(lock, token, [&] { return s.sender_done; })) return std::unexpected(WaitError::Cancelled);
    return take(s);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}

  static std::expected<T, WaitError> take(detail::OneshotState<T>& s) {
    if (!s.value) return std::unexpected(WaitError::Closed);
    T value = std::move(*s.value);
    s.value.reset();
    return value;
  }

  void release() {
    if (!m_state) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(m_state->mutex);
      m_state->receiver_alive = false;
      dropped.swap(m_state->value);
    }
    m_state.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> m_state;
};

/// A new, empty one-shot slot: its sender and its receiver.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tolvar::base::runtime
