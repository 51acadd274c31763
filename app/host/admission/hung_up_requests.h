#pragma once
// A request whose sender hung up before its owner could be named (Acceptor: the peer's socket is gone, so
// the kernel names no owner) may be another user's, who holds a window's token (a token is a secret that
// can leak). It is served only what is harmless whoever sends it: engaging the emergency stop (a script
// that posts the stop and does not wait, a page closed as its stop goes out), asked for as a page asks
// for it and with a window's token. Everything else is refused on the accepting thread, before it
// reaches the bridge's loop, and only counted (HungUpRefusals): a flood of such requests costs neither
// the owner's answers nor the log more than a line a second.
//
// A stop of such a sender while the stop is engaged already changes nothing (CommandCall::sender_named).

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tolvar::app::host {

/// The refusal of a request of such a sender that reaches the loop and is not the stop.
inline constexpr std::string_view kHungUpRefusal =
    "request refused: its sender hung up before its owner could be named, and only the emergency stop is "
    "served then";

/// Whether `method` and `path` ask for the emergency stop.
[[nodiscard]] bool is_stop_request(std::string_view method, std::string_view path);

/// What a request whose sender hung up is: served (the stop with a window's token), or refused, with what
/// it asked for.
struct HungUpRequest {
  bool served = false;
  /// What it asked for, for the log: a name the bridge knows ("resume_after_estop", "a file"), never
  /// what an unknown path holds. Static text.
  std::string_view asked_for;
};

/// Judges the request from the bytes its sender sent (`received`, as many as arrived); `carries_token`
/// tells whether they carry a window's token.
[[nodiscard]] HungUpRequest judge_hung_up(std::string_view received,
                                          const std::function<bool(std::string_view)>& carries_token);

/// The refused requests of senders that hung up, counted by what they asked for until the next take().
class HungUpRefusals {
 public:
  void add(std::string_view asked_for) { ++m_counts[asked_for]; }
  [[nodiscard]] bool empty() const { return m_counts.empty(); }
  /// Adds `other`'s counts to these.
  void merge(const HungUpRefusals& other);
  /// The line of the log: "the bridge refused 12 request(s) whose sender hung up before its owner could be
  /// named (app_info 4, resume_after_estop 8); it serves such a request only the emergency stop".
  [[nodiscard]] std::string summary() const;

 private:
  /// Keyed by static texts, so a flood adds no memory.
  std::map<std::string_view, std::size_t> m_counts;
};

}  // namespace tolvar::app::host
