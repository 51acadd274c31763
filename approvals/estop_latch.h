#pragma once
// EStopLatch: the emergency stop's switch. It holds the latched flag and the current stop token, which
// every run links its own token to when it starts. Engaging the latch sets the flag and stops the token,
// so every running run is cancelled at once and every later look at the flag refuses to go on; releasing
// it installs a fresh token and clears the flag.
//
// One latch serves the whole application (new_estop_latch). Every member is safe from any thread; the
// flag is read without a lock.

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tolvar::approvals {

class EStopLatch {
 public:
  /// Released, with a fresh stop token.
  EStopLatch() = default;
  EStopLatch(const EStopLatch&) = delete;
  EStopLatch& operator=(const EStopLatch&) = delete;

  /// Sets the flag, then stops the current stop token (and with it every run token linked to it), so
  /// that code woken by the stop finds the flag set. Engaging an engaged latch changes nothing.
  void latch_estop();

  /// Installs a fresh stop token, then clears the flag, so that a run which sees the flag clear links to
  /// a live token; runs already cancelled stay cancelled. Returns whether the latch was engaged.
  bool reset_estop_latch();

  /// The current stop token (a copy sharing its state); a run links its own token to it at its start.
  [[nodiscard]] std::stop_token current_run_token() const;

  /// The latched flag.
  [[nodiscard]] bool latched() const noexcept { return m_latched.load(); }

 private:
  std::atomic<bool> m_latched{false};
  // Guards the source; each holder of it does one copy or swap. Engaging and releasing both change the
  // flag while they hold it too, so that a stop and a resume racing each other cannot leave the flag
  // clear over a stopped token (or set over a live one).
  mutable std::mutex m_mutex;
  std::stop_source m_stop;
};

/// The application's latch: released, with a fresh stop token.
[[nodiscard]] std::shared_ptr<EStopLatch> new_estop_latch();

}  // namespace tolvar::approvals
