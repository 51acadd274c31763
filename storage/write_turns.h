#pragma once
// The turns of the store's one writer: one write at a time uses it, in the order the writes asked for
// it, and each write's waits for another process's lock count from the moment it was asked (BusyWait),
// not from its first statement that met the lock. That moment is when it asked for its turn, or earlier
// when the thread's work was asked for before it came to the store (AskedAt: a page's command that waited
// for a chat's lock first, or that takes several turns). So a write gives up once the busy limit has passed
// since it was asked, whatever it waited behind: one whose limit passes while it waits for its turn, behind
// a write that waits out another process's lock, gives up then (lock_unless_given_up), and one that gets
// its turn after its limit has passed fails at its first wait (one that meets no lock is still done).
//
//   if (!turns.lock_unless_given_up()) return locked();   // the asking instant, then the turn
//   std::unique_lock turn(turns, std::adopt_lock);         // given back at the end
//
// BasicLockable (lock() waits for the turn however long), for std::lock_guard and std::unique_lock;
// thread-safe. A turn is not taken twice by one thread.

#include <cstddef>

#include "base/runtime/clock.h"
#include "base/runtime/ticket_lock.h"
#include "storage/busy_wait.h"

namespace tolvar::storage {

class WriteTurns {
 public:
  /// The waits of the writer's statements go through `busy`, which must outlive this object.
  explicit WriteTurns(BusyWait& busy);
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  /// Takes the next turn, once every write asked before has had its own, however long that takes.
  void lock();
  /// Takes the next turn as lock() does; false, without a turn, once the busy limit from the write's
  /// asking has passed while the turn being had waits out another process's lock.
  [[nodiscard]] bool lock_unless_given_up();
  void unlock();

  /// How many writes wait for their turns now; for tests.
  [[nodiscard]] std::size_t waiting() const;

  /// While it lives, the turns the calling thread asks of `turns` count as asked at `asked` (an instant
  /// of the clock `turns` measures the busy limit on), or at the earlier instant of a scope around it.
  /// Lives on the thread that made it.
  class AskedAt {
   public:
    AskedAt(const WriteTurns& turns, base::runtime::MonoTime asked);
    AskedAt(const AskedAt&) = delete;
    AskedAt& operator=(const AskedAt&) = delete;
    ~AskedAt();

   private:
    const WriteTurns* m_outer_turns;
    base::runtime::MonoTime m_outer_asked;
  };

 private:
  enum class GiveUp { Never, AtTheLimit };
  [[nodiscard]] bool take(GiveUp give_up);
  /// The moment the calling thread's write counts as asked: now, or its AskedAt's instant.
  [[nodiscard]] base::runtime::MonoTime asked() const;

  BusyWait& m_busy;
  base::runtime::TicketLock m_turns;
};

}  // namespace tolvar::storage
