#pragma once
// EventChannel: a per-call channel of the front end, an argument of the channel kind ("__CHANNEL__:<n>").
// It belongs to the page that made the call and reaches that page alone, in order: the `onEvent` of
// send_message (the run's events, for the page that started it) and of watch_runs (every live run, for
// a page that shows runs). Where the page's stream can, the fragments of an answer, which models stream a
// few characters at a time, travel as their text alone (carries_deltas).

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::app {

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  /// Sends one message (a JSON text); false when the page no longer listens (it was closed or
  /// reloaded, or stopped reading).
  virtual bool send(std::string message) = 0;
  /// Whether the channel carries a text or reasoning delta as its text alone (send_delta); one that does
  /// not gets each as a whole message.
  [[nodiscard]] virtual bool carries_deltas() const { return false; }
  /// Sends the next fragment of an answer (of the model's reasoning with `reasoning`) as its text alone:
  /// the page takes it for the text_delta (reasoning_delta) of the channel's run, or on a run watch's
  /// channel for that event of the run of the latest run_event message sent on it. False as for send(),
  /// and always for a channel that does not carry deltas.
  virtual bool send_delta(std::string_view /*text*/, bool /*reasoning*/) { return false; }
  /// The page the channel reaches: channels of one page load answer the same number, those of
  /// different pages different ones; 0 where that is not known (a channel made apart from the bridge),
  /// which shares its page with no other channel.
  [[nodiscard]] virtual std::uint64_t page() const { return 0; }
  /// Whether a send could still reach the page: false once the page is gone or another call of it took
  /// the channel's number over. A channel that cannot tell answers true, and is found out by a send.
  [[nodiscard]] virtual bool listening() const { return true; }
};

}  // namespace tolvar::app
