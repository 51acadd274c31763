#pragma once
// Which connections the bridge holds and which of them it may drop. A connection is busy while a
// command it carried waits for its answer or while it carries an event stream; otherwise it is idle,
// counted from the moment it was accepted, its answer went out, or its reader last took some of it
// (queued). Idle connections are the ones that cost the bridge without serving a window: headers that
// never end, a reply nobody reads. They are dropped after the idle limit, and the one idle longest makes
// room when the table is full, but only once it has had its chance: a connection idle for less than the
// grace (just accepted, its request perhaps still on its way; just answered, its answer perhaps still
// being read) is never given up for a newer one.
//
// Bookkeeping only: the caller brings the instants and closes what it is told to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tolvar::app::host {

using ConnectionId = std::uint64_t;

class ConnectionTable {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  /// `capacity` is at least 1; `grace` is the least idleness that lets a connection make room.
  ConnectionTable(std::size_t capacity, std::chrono::milliseconds idle_limit,
                  std::chrono::milliseconds grace);

  /// Adds a connection, idle from `now`. The table may then hold more than its capacity; the caller
  /// makes room first.
  ConnectionId add(Instant now);
  /// Forgets `id`; nothing happens for an id it does not hold.
  void remove(ConnectionId id);
  void set_busy(ConnectionId id);
  void set_idle(ConnectionId id, Instant now);
  /// How many bytes sent on `id` wait for its reader at `now` (its socket's send queue). Fewer than at the
  /// last look: the reader took some, and an idle connection's idleness counts from `now` (a busy one
  /// stays busy). So a reader that takes a long answer slowly is not idle while it takes, though nothing
  /// is written for longer than the idle limit while the queue drains; one that takes nothing is.
  void queued(ConnectionId id, std::size_t bytes, Instant now);

  /// Whether a new connection needs room made for it first.
  [[nodiscard]] bool full() const;
  /// How many connections fit; at least 1. Lowering it drops no connection: the caller cuts the
  /// surplus.
  [[nodiscard]] std::size_t capacity() const { return m_capacity; }
  void set_capacity(std::size_t capacity);
  /// The idle connection that has waited longest, when it has been idle for the grace at `now`: the
  /// one to drop when room is needed. Never a busy one; nullopt when every connection is busy or still
  /// within its grace.
  [[nodiscard]] std::optional<ConnectionId> longest_idle(Instant now) const;
  /// The idle connections that have been idle for the limit or longer at `now`, oldest first.
  [[nodiscard]] std::vector<ConnectionId> expired(Instant now) const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    /// Since when it is idle; none while busy.
    std::optional<Instant> idle_since;
    /// The bytes waiting for the reader at the last look.
    std::size_t queued = 0;
  };

  std::size_t m_capacity;
  std::chrono::milliseconds m_idle_limit;
  std::chrono::milliseconds m_grace;
  ConnectionId m_last = 0;
  std::map<ConnectionId, Entry> m_entries;
};

}  // namespace tolvar::app::host
