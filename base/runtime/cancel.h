#pragma once
// Cancellation tokens: the kit uses std::stop_source / std::stop_token as they are. A stop source is the
// owner's switch, a stop token the view handed to waits; stopping is permanent, safe from any thread and
// wakes every wait of the kit that holds a token of that source.
//
// LinkedStopSource adds a child source that stops as soon as one of its parents stops, while stopping the
// child leaves the parents alone. It forwards through stop callbacks registered on the parents, so no
// thread waits for the parents, and destroying the child unregisters them: nothing outlives its owner.
//
//   LinkedStopSource run(run_token, estop_token);   // stopped by stop_run or the emergency stop
//   agent_loop(run.token());
//   run.request_stop();                             // the end of the run; the parents stay as they are

#include <memory>
#include <stop_token>

namespace tolvar::base::runtime {

class LinkedStopSource {
 public:
  /// A live child of `a` and `b`; it is stopped at once when either parent already is. A token without a
  /// stop state (a default-constructed std::stop_token) is a parent that never stops, so one parent suffices.
  explicit LinkedStopSource(std::stop_token a, std::stop_token b = {});
  /// Unregisters the callbacks on both parents; when a parent is stopping on another thread at this
  /// moment, waits until its callback into this child has returned.
  ~LinkedStopSource();

  LinkedStopSource(LinkedStopSource&&) noexcept;
  LinkedStopSource& operator=(LinkedStopSource&&) noexcept;
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  /// The child's token. Tokens stay valid after the child is destroyed; they simply stop changing.
  std::stop_token token() const noexcept { return m_source.get_token(); }
  /// A copy of the child's source, for code that must be able to stop the child itself.
  std::stop_source source() const noexcept { return m_source; }
  /// Stops the child (not the parents). Returns whether this call made the change.
  bool request_stop() noexcept { return m_source.request_stop(); }
  bool stop_requested() const noexcept { return m_source.stop_requested(); }

 private:
  struct Links;

  std::stop_source m_source;
  // Declared after m_source, so the callbacks go before the source they point at.
  std::unique_ptr<Links> m_links;
};

}  // namespace tolvar::base::runtime
