#pragma once
// What the typist knows of how far each receiver of its strokes has read: the pings sent to it and its
// answers. A receiver that answers a ping has handled every key event sent before the ping, since the X
// server delivers a client's events in order and a program handles them in order; until it answers, what
// it received may still be read. Bookkeeping only: key_receiver.h talks to the X server.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "base/runtime/clock.h"
#include "computer-use/x11/spare_slots.h"

namespace tolvar::computer_use::x11 {

class ReadProofs {
 public:
  /// How long a receiver may stay silent, with a ping out, before waiting for its answer is given up.
  explicit ReadProofs(std::chrono::nanoseconds patience) : m_patience(patience) {}

  /// A ping asking about the strokes up to number `serial` went to `receiver` at `now`.
  void pinged(Receiver receiver, std::uint64_t serial, base::runtime::MonoTime now);

  /// `receiver` answered the ping of `serial` at `now`. Gives the number of the strokes this proves read
  /// (an answer to no ping that went out proves nothing).
  [[nodiscard]] std::optional<std::uint64_t> answered(Receiver receiver, std::uint64_t serial,
                                                      base::runtime::MonoTime now);

  /// Whether the strokes up to `serial` still need a ping to `receiver`: none was sent since.
  [[nodiscard]] bool needs_ping(Receiver receiver, std::uint64_t serial) const;

  /// Whether an answer of `receiver` is worth waiting for: a ping is out, and it has answered one (or the
  /// oldest ping it left unanswered went out) less than the patience ago.
  [[nodiscard]] bool worth_waiting(Receiver receiver, base::runtime::MonoTime now) const;

  /// How long `receiver` has left pings unanswered; none when no ping is out.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> silent_for(Receiver receiver,
                                                                   base::runtime::MonoTime now) const;

  /// Whether any ping is out.
  [[nodiscard]] bool pending() const;

  /// Forgets `receiver` (its window is gone).
  void forget(Receiver receiver) { m_receivers.erase(receiver); }

 private:
  struct State {
    std::uint64_t pinged = 0;    // the serial of the latest ping sent
    std::uint64_t answered = 0;  // the serial of the latest ping answered
    // Silence is counted from here: the first ping out after an answer, or the latest answer.
    base::runtime::MonoTime since{};
  };

  std::chrono::nanoseconds m_patience;
  std::map<Receiver, State> m_receivers;
};

}  // namespace tolvar::computer_use::x11
