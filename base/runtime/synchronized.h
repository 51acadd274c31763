#pragma once
// A value together with the lock that guards it, reachable only while that lock is held: the value is
// handed to a function under the lock, so no caller can reach it without the lock or keep a reference
// past it.
//
//   Synchronized<FallbackState> fallback;
//   fallback.with_lock([&](FallbackState& state) { state.provider_cooldowns.erase(provider); });
//   ApprovalPolicy policy = shared_policy.copy();
//
// With `Mutex` = std::shared_mutex the const overload of with_lock takes the lock shared, so readers
// run side by side and writers (the non-const overload) alone. Holders take the lock for one copy or
// one short update and never while they wait for anything else; `fn` must not call with_lock on the
// same object again (the lock is not recursive).

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace tolvar::base::runtime {

template <typename T, typename Mutex = std::mutex>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T value) : m_value(std::move(value)) {}
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  /// Runs `fn(T&)` under the lock, taken exclusively, and returns what it returns, by value: a
  /// reference into the value never leaves the lock.
  template <typename F>
  auto with_lock(F&& fn) {
    std::lock_guard lock(m_mutex);
    return std::forward<F>(fn)(m_value);
  }

  /// Runs `fn(const T&)` under the lock, taken shared when `Mutex` allows it, and returns what it
  /// returns, by value.
  template <typename F>
  auto with_lock(F&& fn) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(m_mutex);
      return std::forward<F>(fn)(std::as_const(m_value));
    } else {
      std::lock_guard lock(m_mutex);
      return std::forward<F>(fn)(std::as_const(m_value));
    }
  }

  /// A copy of the value, taken under the lock (shared when `Mutex` allows it).
  [[nodiscard]] T copy() const {
    return with_lock([](const T& value) { return value; });
  }

  /// Runs `fn(T&)` only when the lock can be taken exclusively at once; true when it ran.
  template <typename F>
  bool try_with_lock(F&& fn) {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(fn)(m_value);
    return true;
  }

 private:
  mutable Mutex m_mutex;
  T m_value{};
};

/// A value that many read side by side and few write.
template <typename T>
using SharedSynchronized = Synchronized<T, std::shared_mutex>;

}  // namespace tolvar::base::runtime
