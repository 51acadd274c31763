#pragma once
// What the typist knows of how far each receiver of its strokes has read, and how it learns more:
// - a receiver that answers _NET_WM_PING shows it with its answer to a ping sent after the strokes
//   (key_receiver.h, read_proofs.h);
// - the process of one that cannot answer (xterm, xev, Tk, plain Xlib) is looked at (client_reading.h),
//   and one that keeps events in its Xlib queue while it sleeps is woken to take them;
// - a receiver whose window is gone read everything it ever will: its DestroyNotify came, or its id now
//   names a window of another process (the X server reuses ids);
// - the last resort: once `last_resort` has passed since the latest stroke to a receiver that has not
//   shown that it read, its slots may go to other characters after all, for typing into any other
//   window, and into itself too when it gives no sign at all (a remote program; one whose process
//   cannot be looked at or shows nothing: more threads than one; the client grabbing the keyboard). A
//   program further behind than that may then read a character changed.
//
// Bookkeeping and questions to the X server only; the events it needs come from the typist's
// connection (`take`), and it never waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "base/runtime/clock.h"
#include "computer-use/x11/client_reading.h"
#include "computer-use/x11/key_receiver.h"
#include "computer-use/x11/read_proofs.h"
#include "computer-use/x11/spare_slots.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {

struct ReadingOptions {
  /// How long a receiver that answers pings may leave one unanswered before waiting for it is given up.
  std::chrono::nanoseconds patience{};
  /// How long after its latest stroke a receiver's unread slots stop holding their characters for
  /// typing elsewhere (see the header's comment).
  std::chrono::nanoseconds last_resort{};
};

/// What waiting can do for slots a receiver holds.
struct WaitOutlook {
  /// An answer or a look may show any moment that it has read.
  bool soon = false;
  /// The last resort frees them after this long; none when it never does for this typing.
  std::optional<std::chrono::nanoseconds> later{};
};

class ReadingWatch {
 public:
  /// `x` and `clock` must outlive this; `tag` marks this typist's pings; `listen` is called before a
  /// ping goes out, to receive its answer; `map_change_waiting` tells, once the round trips of a look at
  /// processes are back, whether another program's change of the keyboard map came before them: the look
  /// then proves nothing read, since a program may have read its keys after that change.
  ReadingWatch(const XConnection& x, std::uint32_t tag, ReadingOptions options,
               base::runtime::MonotonicClock& clock, std::function<void()> listen,
               std::function<bool()> map_change_waiting);
  ~ReadingWatch();
  ReadingWatch(const ReadingWatch&) = delete;
  ReadingWatch& operator=(const ReadingWatch&) = delete;

  /// Where a key event sent now goes. It is watched from here on, before any stroke reaches it: a
  /// program that closes its window as it reads the strokes is still known to be gone, by its
  /// DestroyNotify or by the process its id names now.
  [[nodiscard]] KeyReceiver current();
  /// Where key events go and how receivers are named, without watching anything.
  [[nodiscard]] const KeyReceivers& receivers() const { return m_receivers; }

  /// `receivers` got strokes on written rows just now: they are watched from here on.
  void struck(const std::vector<KeyReceiver>& receivers);

  /// A receiver of strokes of a run that ended, taken over with its rows; `pid` as the run recorded it
  /// (0: unknown). Its last resort counts from now.
  void adopted(Receiver receiver, std::uint32_t pid);

  /// Takes one event of the typist's connection: an answer to a ping proves its receiver read, a
  /// DestroyNotify that everything sent to the window was read as far as it ever will be.
  void take(const xcb_generic_event_t& event, SpareSlots& slots);

  /// Learns what it can of the receivers of unread strokes (those struck up to number `serial`): gone
  /// windows and processes that show they have read free their slots; receivers that answer pings are
  /// asked where a ping is due.
  void learn(SpareSlots& slots, std::uint64_t serial);

  /// Looks again at the processes of receivers that cannot answer pings and have not shown that they
  /// read their latest strokes, as long as they may show it (busy, or with events queued) and for a while
  /// after those strokes: between the typist's calls too, so that their slots are free once they have
  /// read, and a program that needs waking to read is woken. Gives when to look next; none when no
  /// receiver needs it.
  std::optional<std::chrono::nanoseconds> follow_up(SpareSlots& slots, std::uint64_t serial,
                                                    base::runtime::MonoTime now);

  /// Pings every receiver that answers and has unread strokes no ping asked about yet (`serial`: the
  /// latest strokes' number).
  void ask(const SpareSlots& slots, std::uint64_t serial);

  /// Whether an answer to a ping is awaited (its events must be listened for).
  [[nodiscard]] bool awaiting_answers() const { return m_proofs.pending(); }

  /// Wakes the programs that the latest look found asleep with events in their queues, for a while after
  /// that look: one that handles an event per wake-up gets through them. Gives when to wake them next;
  /// none when no program needs it.
  std::optional<std::chrono::nanoseconds> nudge(base::runtime::MonoTime now);

  /// Whether the last resort lets the slots of `receiver` go to other characters now, for typing into
  /// `target` (none: no window takes the keys).
  [[nodiscard]] bool given_up(Receiver receiver, std::optional<Receiver> target,
                              base::runtime::MonoTime now) const;

  /// What waiting can do for the slots of `receiver`, typing into `target`.
  [[nodiscard]] WaitOutlook outlook(Receiver receiver, std::optional<Receiver> target,
                                    base::runtime::MonoTime now) const;

  /// Why the slots of `receiver` keep their characters, typing into `target`: the end of "… all hold
  /// characters that {}".
  [[nodiscard]] std::string why_held(Receiver receiver, std::optional<Receiver> target,
                                     base::runtime::MonoTime now) const;

  /// The process of `receiver` as the X server knew it (0: unknown), for the record.
  [[nodiscard]] std::uint32_t pid(Receiver receiver) const;

 private:
  struct Standing {
    bool pings = false;
    /// Its process, as the X server gave it when the receiver was first struck (0: none).
    std::uint32_t pid = 0;
    /// Its process may be looked at: local, and not claiming to be another.
    bool lookable = false;
    base::runtime::MonoTime last_stroke{};
    /// What the latest look at its process showed, if it was looked at.
    ClientSign sign = ClientSign::NoSign;
    bool looked = false;
  };

  Standing& standing(Receiver receiver);
  // Of `receivers`, those whose windows are gone.
  [[nodiscard]] std::vector<Receiver> gone(std::vector<Receiver> receivers) const;
  // Looks at the processes of `receivers` (those that cannot answer) and notes what they show; gives
  // those that have read.
  [[nodiscard]] std::vector<Receiver> look(const std::vector<Receiver>& receivers);
  void forget(Receiver receiver);
  [[nodiscard]] bool gives_sign(const Standing& standing) const;

  const XConnection& m_x;
  base::runtime::MonotonicClock& m_clock;
  ReadingOptions m_options;
  KeyReceivers m_receivers;
  ReadProofs m_proofs;
  std::map<Receiver, Standing> m_standing;
  // The receivers whose programs the latest look found with events queued, and when.
  std::map<Receiver, base::runtime::MonoTime> m_queued;
  // Processes are looked at only where the kernel's socket view can be had.
  std::unique_ptr<UnixSocketDiag> m_diag;
  std::unique_ptr<ProcessLooker> m_looker;
  std::function<void()> m_listen;
  std::function<bool()> m_map_change_waiting;
};

}  // namespace tolvar::computer_use::x11
