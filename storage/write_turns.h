#pragma once
// The turns of the store's one writer: one write at a time uses it, in the order the writes asked for
// it, and each write's waits for another process's lock count from the moment it asked (BusyWait), not
// from its first statement that met the lock. So a write queued behind others that each wait out a lock
// gives up once the busy limit has passed since it asked, however long those before it waited: taken in
// the order asked, no turn lasts past the end of a write asked later, and a write that gets its turn
// after its end has come fails at its first wait (one that meets no lock is still done).
//
//   std::lock_guard turn(writes);   // the asking instant, then the turn; given back at the end
//
// BasicLockable, for std::lock_guard and std::unique_lock; thread-safe. A turn is not taken twice by one
// thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "storage/busy_wait.h"

namespace tolvar::storage {

class WriteTurns {
 public:
  /// The waits of the writer's statements go through `busy`, which must outlive this object.
  explicit WriteTurns(BusyWait& busy) : m_busy(busy) {}
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  /// Takes the next turn, once every write asked before has had its own.
  void lock();
  void unlock();

  /// How many writes wait for their turns now; for tests.
  [[nodiscard]] std::size_t waiting() const;

 private:
  BusyWait& m_busy;
  mutable std::mutex m_mutex;
  std::condition_variable m_turn;
  /// The number of the next write to ask, and of the one whose turn it is.
  std::uint64_t m_next = 0;
  std::uint64_t m_serving = 0;
};

}  // namespace tolvar::storage
