#pragma once
// A watch cell: one current value with a version, and waiters that wake when it changes.
//
// WatchSetter handles write the value; every write through them advances the version by one and wakes
// every waiter, even when the new value equals the old one. WatchReader handles read the value and wait
// for a change. When the last setter is gone the cell is closed: it keeps its last value, and waits that
// would otherwise wait for ever end with WaitError::Closed.
//
//   auto gate = make_watch<std::optional<std::string>>(std::nullopt);
//   auto reader = gate.reader();
//   auto seen = reader.get();
//   while (seen.value) {                                   // paused
//     auto next = reader.wait_changed(seen.version, token);
//     if (!next) return next.error();                      // Cancelled or Closed
//     seen = std::move(*next);
//   }
//
// All handles may be copied and used from any thread; copies of a setter count as one more setter.

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/runtime/wait_error.h"

namespace tolvar::base::runtime {

/// A copy of a watch cell's value and the version it had.
template <typename T>
struct Versioned {
  T value;
  std::uint64_t version = 0;
};

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  std::condition_variable_any changed;
  T value;
  std::uint64_t version = 0;
  std::size_t setters = 1;
};

}  // namespace detail

/// The reading side of a watch cell.
template <typename T>
class WatchReader {
 public:
  /// The current value and its version; never waits.
  Versioned<T> get() const {
    std::lock_guard lock(m_state->mutex);
    return {m_state->value, m_state->version};
  }

  /// Waits until the version differs from `since_version` and returns the value and version found then;
  /// returns at once when they differ already. Fails with WaitError::Closed when the cell is closed with
  /// the version still at `since_version`, and with WaitError::Cancelled when `token` stops while waiting.
  [[nodiscard]] std::expected<Versioned<T>, WaitError> wait_changed(std::uint64_t since_version,
                                                                    std::stop_token token) const {
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    bool woke = s.changed.wait(lock, token, [&] { return s.version != since_version || s.setters == 0; });
    if (!woke) return std::unexpected(WaitError::Cancelled);
    if (s.version == since_version) return std::unexpected(WaitError::Closed);
    return Versioned<T>{s.value, s.version};
  }

  /// Waits until `predicate(value)` holds and returns that value and its version; `predicate` runs under
  /// the cell's lock, on every change, and must not touch the cell. Fails with WaitError::Closed when the
  /// cell is closed with the predicate false, and with WaitError::Cancelled when `token` stops while
  /// waiting.
  template <typename Predicate>
  [[nodiscard]] std::expected<Versioned<T>, WaitError> wait_until(Predicate predicate,
                                                                  std::stop_token token) const {
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    bool holds = false;
    bool woke = s.changed.wait(lock, token, [&] {
      holds = static_cast<bool>(predicate(std::as_const(s.value)));
      return holds || s.setters == 0;
    });
    if (!woke) return std::unexpected(WaitError::Cancelled);
    if (!holds) return std::unexpected(WaitError::Closed);
    return Versioned<T>{s.value, s.version};
  }

  /// Whether every setter is gone, so that the value will not change again.
  bool closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->setters == 0;
  }

 private:
  template <typename U>
  friend class WatchSetter;

  explicit WatchReader(std::shared_ptr<detail::WatchState<T>> state) : m_state(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> m_state;
};

/// The writing side of a watch cell; the cell closes when the last setter is destroyed.
template <typename T>
class WatchSetter {
 public:
  WatchSetter(const WatchSetter& other) : m_state(other.m_state) {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    ++m_state->setters;
  }
  WatchSetter& operator=(const WatchSetter& other) {
    if (this != &other) *this = WatchSetter(other);
    return *this;
  }
  WatchSetter(WatchSetter&& other) noexcept = default;
  WatchSetter& operator=(WatchSetter&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~WatchSetter() { release(); }

  /// Stores `value`, advances the version, wakes every waiter and returns the value it replaced.
  T replace(T value) {
    auto& s = checked_state();
    {
      std::lock_guard lock(s.mutex);
      std::swap(s.value, value);
      ++s.version;
    }
    s.changed.notify_all();
    return value;
  }

  /// Stores `value` like replace, dropping the old value.
  void set(T value) { (void)replace(std::move(value)); }

  /// Runs `change(value&)` under the cell's lock, so that a check and a store cannot be split by another
  /// writer. When it returns true the version advances and every waiter wakes; when it returns false it
  /// must have left the value as it was, and nothing happens. Returns what `change` returned; `change`
  /// must not touch the cell.
  template <typename Change>
  bool modify(Change change) {
    auto& s = checked_state();
    {
      std::lock_guard lock(s.mutex);
      if (!change(s.value)) return false;
      ++s.version;
    }
    s.changed.notify_all();
    return true;
  }

  Versioned<T> get() const { return reader().get(); }

  /// A reader of the same cell.
  WatchReader<T> reader() const {
    checked_state();
    return WatchReader<T>(m_state);
  }

 private:
  template <typename U>
  friend WatchSetter<U> make_watch(U initial);

  explicit WatchSetter(std::shared_ptr<detail::WatchState<T>> state) : m_state(std::move(state)) {}

  detail::WatchState<T>& checked_state() const {
    assert(m_state && "use of a moved-from WatchSetter");
    return *m_state;
  }

  void release() {
    if (!m_state) return;
    bool last = false;
    {
      std::lock_guard lock(m_state->mutex);
      last = --m_state->setters == 0;
    }
    if (last) m_state->changed.notify_all();
    m_state.reset();
  }

  std::shared_ptr<detail::WatchState<T>> m_state;
};

/// A new watch cell holding `initial` at version 0, with its first setter.
template <typename T>
WatchSetter<T> make_watch(T initial) {
  return WatchSetter<T>(std::make_shared<detail::WatchState<T>>(std::move(initial)));
}

}  // namespace tolvar::base::runtime
