#pragma once
// PauseGate: a run's pause handle. It holds the current pause reason (none while the run may go on);
// the pause command and the computer tool's takeover guard set a reason, the resume command clears it,
// and the run waits on the gate before every step and tool call.
//
//   PauseWatcher watcher = gate.subscribe();
//   auto reason = watcher.read();
//   while (reason) {                                  // paused
//     report_paused(*reason);
//     auto next = watcher.wait_changed(run_token);    // Cancelled, or Closed when the gate is gone
//     if (!next) return next.error();
//     reason = std::move(*next);
//   }
//
// Copies of a PauseGate refer to the same gate; when the last copy is destroyed the gate closes and every
// waiter wakes and sees it closed. Watchers do not keep the gate open. Every operation is safe from any
// thread and holds the gate's lock only for a copy or a swap.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "base/runtime/wait_error.h"
#include "base/runtime/watch.h"

namespace tolvar::tools {

/// An observer of one gate, remembering the version of the gate it last saw. Used by one thread at a time.
class PauseWatcher {
 public:
  /// The current reason; marks the gate's current version as seen.
  [[nodiscard]] std::optional<std::string> read();

  /// Waits until the gate has changed since the version last seen (at once when it already has), marks
  /// the new version seen and returns the reason found then. Every write counts as a change, even one that
  /// stores the reason already there. Fails with WaitError::Closed when the gate closes with nothing new to
  /// see, and with WaitError::Cancelled when `token` stops while waiting.
  [[nodiscard]] std::expected<std::optional<std::string>, base::runtime::WaitError> wait_changed(
      std::stop_token token);

 private:
  friend class PauseGate;

  explicit PauseWatcher(base::runtime::WatchReader<std::optional<std::string>> reader);

  base::runtime::WatchReader<std::optional<std::string>> m_reader;
  std::uint64_t m_seen = 0;
};

class PauseGate {
 public:
  /// A new gate holding no reason.
  PauseGate();
  PauseGate(const PauseGate&) = default;
  PauseGate& operator=(const PauseGate&) = default;
  // No moves: a moved-from handle would refer to no gate; copying is cheap.

  /// A copy of the current reason; none when the run is not paused.
  [[nodiscard]] std::optional<std::string> pause_reason() const;

  /// Stores `reason` (a reason, or none to resume) whatever the gate holds, wakes every waiter and
  /// returns the reason it replaced.
  std::optional<std::string> replace_pause_reason(std::optional<std::string> reason);

  /// Stores `reason` and wakes every waiter only when the gate holds no reason, and returns true; when
  /// the run is paused already the first reason stays, nobody wakes and the result is false. The check and
  /// the store cannot be split by another writer.
  bool pause_if_running(std::string reason);

  /// A watcher of this gate that has seen its current version.
  [[nodiscard]] PauseWatcher subscribe() const;

 private:
  base::runtime::WatchSetter<std::optional<std::string>> m_cell;
};

/// A new gate holding no reason.
[[nodiscard]] PauseGate new_pause_gate();

}  // namespace tolvar::tools
