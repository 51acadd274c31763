#pragma once
// How the store's writer waits when another connection holds a lock on the database file (a backup, the
// sqlite3 program open on it, another process's long write): each write waits up to the busy limit from
// the moment it was asked (WriteTurns, count_from), then fails with SQLite's "database is locked". The
// writes waiting for their turns meanwhile are told of each pause (on_pause), so that one whose own limit
// has passed gives up then. Every statement that waits through it runs in a write's turn, the schema's
// migration included; should one ever run outside a turn, it still waits no longer than the busy limit from
// its own first wait. Once the program ends, one deadline bounds every wait still to come: the last writes of
// its stopped runs (their messages, tool calls, usage rows) and the emergency stop's rows then wait one busy
// limit in all, not one each, one after the other, while the lock stays held.
//
//   BusyWait busy(clock, kBusyTimeout);
//   busy.install(connection);            // the connection's statements wait through it
//   busy.end_within(kBusyTimeout);       // at the program's end
//
// The waits are measured on an injectable monotonic clock, so a test can hold a write in its wait and
// end it when it chooses. end_within(), end(), ended(), now(), limit_from() and pausing() may be called
// from any thread; on_pause() before any statement waits; everything else runs in a write's turn, with
// the connection's statements.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/runtime/clock.h"

namespace tolvar::storage {

class Connection;

class BusyWait {
 public:
  BusyWait(base::runtime::MonotonicClock& clock, std::chrono::milliseconds limit);
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

  /// Makes the statements of `connection` wait through this object, which must outlive their use.
  void install(Connection& connection);

  /// No wait goes past `within` from now, whatever its own limit; a later call keeps the earlier end.
  void end_within(std::chrono::milliseconds within);
  /// The end set by end_within, on the clock's time; none before.
  [[nodiscard]] std::optional<base::runtime::MonoTime> end() const;
  /// Whether the end set by end_within has come.
  [[nodiscard]] bool ended() const;
  /// The clock's time.
  [[nodiscard]] base::runtime::MonoTime now() const { return m_clock.now(); }
  /// When a write asked at `asked` gives up waiting: the busy limit after it, or the end if sooner.
  [[nodiscard]] base::runtime::MonoTime limit_from(base::runtime::MonoTime asked) const;

  /// `hook` is called on the waiting statement's thread before each of its pauses.
  void on_pause(std::function<void()> hook) { m_on_pause = std::move(hook); }
  /// Whether a statement waits out another connection's lock now, in one of its pauses.
  [[nodiscard]] bool pausing() const { return m_pausing.load(); }

  /// The waits of the statements to come count from `asked`, the moment their write was asked (when it
  /// asked for the writer, or earlier); with nullopt, each statement's from its own first wait.
  void count_from(std::optional<base::runtime::MonoTime> asked) { m_asked = asked; }

  /// While it lives, a statement that meets another connection's lock fails at once: for a writer that
  /// waits for the lock outside the store, leaving the store free meanwhile.
  class NoWait {
   public:
    explicit NoWait(BusyWait& wait) : m_wait(wait) { m_wait.m_waiting = false; }
    NoWait(const NoWait&) = delete;
    NoWait& operator=(const NoWait&) = delete;
    ~NoWait() { m_wait.m_waiting = true; }

   private:
    BusyWait& m_wait;
  };

 private:
  /// SQLite's busy handler: nonzero to try the statement again after a pause, 0 to fail it.
  static int on_busy(void* self, int count);
  [[nodiscard]] bool wait_once(int count);

  base::runtime::MonotonicClock& m_clock;
  const std::chrono::milliseconds m_limit;
  /// The end's deadline in the clock's ticks; the largest value while none is set.
  std::atomic<std::int64_t> m_end;
  std::atomic<bool> m_pausing = false;
  std::function<void()> m_on_pause;
  // In a write's turn.
  bool m_waiting = true;
  std::optional<base::runtime::MonoTime> m_asked;
  base::runtime::MonoTime m_since{};
};

}  // namespace tolvar::storage
