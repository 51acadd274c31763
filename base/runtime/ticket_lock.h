#pragma once
// A lock had in the order it was asked for, first come first served: a thread that asks later never has
// it before one that asked earlier, however the threads are scheduled. A waiting thread may give up
// (lock_unless): it leaves its place, and those behind it move up.
//
//   TicketLock turns;
//   if (!turns.lock_unless([&] { return stopped(); })) return given_up();
//   std::unique_lock held(turns, std::adopt_lock);   // given back at the end
//
// BasicLockable (std::lock_guard, std::scoped_lock, std::unique_lock); thread-safe. Not recursive: a
// thread that holds it and asks again waits for ever.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tolvar::base::runtime {

class TicketLock {
 public:
  TicketLock() = default;
  TicketLock(const TicketLock&) = delete;
  TicketLock& operator=(const TicketLock&) = delete;

  /// Takes the lock once every thread that asked before has had it, however long that takes.
  void lock() {
    (void)lock_unless([] { return false; });
  }

  /// Takes the lock as lock() does, unless `give_up()` answers true while the thread waits: false then,
  /// without the lock. `give_up` is asked under the lock's own mutex (it must not use this lock) whenever
  /// the lock passes on and whenever wake_waiting() is called, so a condition that changes elsewhere
  /// needs a wake_waiting() after it to be seen. A thread whose turn has come takes the lock, whatever
  /// `give_up` would say.
  template <typename GiveUp>
  [[nodiscard]] bool lock_unless(GiveUp give_up) {
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_next++;
    m_waiting.push_back(ticket);
    const auto turn_come = [&] { return !m_held && m_waiting.front() == ticket; };
    m_changed.wait(lock, [&] { return turn_come() || give_up(); });
    if (!turn_come()) {
      leave(ticket);
      return false;
    }
    m_waiting.pop_front();
    m_held = true;
    return true;
  }

  void unlock();

  /// Has every waiting thread ask its `give_up` again.
  void wake_waiting();

  /// How many threads wait for the lock now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  /// Takes `ticket` out of the line, under m_mutex.
  void leave(std::uint64_t ticket);

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  /// The waiting threads' tickets in the order they asked; the front one has the lock next.
  std::deque<std::uint64_t> m_waiting;
  std::uint64_t m_next = 0;
  bool m_held = false;
};

}  // namespace tolvar::base::runtime
