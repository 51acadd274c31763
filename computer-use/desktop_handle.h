#pragma once
// DesktopHandle: the desktop as the application shares it, the one DesktopBackend and the action lock
// that lets one computer call of any run act at a time. Built once at start-up and shared by reference
// counting with every run's computer tool.

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/runtime/ticket_lock.h"
#include "computer-use/desktop_backend.h"

namespace tolvar::computer_use {

/// A lock with one holder at a time, guarding no data. Waiters are served in the order in which they
/// arrived, and a wait ends early when its stop token fires. Safe to use from any thread.
class ActionLock {
 public:
  /// Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class ActionLock;
    explicit Guard(ActionLock* lock) : m_lock(lock) {}
    ActionLock* m_lock;
  };

  /// Waits for the lock; none when `token` fired first (at once when it already has). When the lock
  /// frees and the token fires at the same moment, either may win. The lock must outlive the guard.
  [[nodiscard]] std::optional<Guard> acquire(std::stop_token token);

  /// How many calls of acquire are waiting now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  base::runtime::TicketLock m_turns;
};

struct DesktopHandle {
  explicit DesktopHandle(std::shared_ptr<DesktopBackend> desktop) : backend(std::move(desktop)) {}

  std::shared_ptr<DesktopBackend> backend;
  /// Held by a computer call from after parsing to its result, so actions of different runs never
  /// interleave. The backend never takes it.
  ActionLock action_lock;
};

}  // namespace tolvar::computer_use
