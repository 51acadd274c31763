/*
 * Keeps two serials per receiver, the highest pinged and the highest answered; a ping is out
 * exactly while the first exceeds the second, and each query here follows from that comparison.
 */
#include "computer-use/x11/read_proofs.h"

#include <algorithm>

namespace tolvar::computer_use::x11 {

void ReadProofs::pinged(Receiver receiver, std::uint64_t serial, base::runtime::MonoTime now) {
  State& state = m_receivers[receiver];
  // Must come before `pinged` is raised, which would hide that nothing was out: pings at 100 s and
  // 106 s leave `since` at 100 s.
  if (state.pinged <= state.answered) state.since = now;
  state.pinged = std::max(state.pinged, serial);
}

std::optional<std::uint64_t> ReadProofs::answered(Receiver receiver, std::uint64_t serial,
                                                  base::runtime::MonoTime now) {
  const auto found = m_receivers.find(receiver);
  if (found == m_receivers.end()) return std::nullopt;
  State& state = found->second;
  // Only the answer to a ping that went out, and that no earlier answer covered, tells anything new.
  if (serial > state.pinged || serial <= state.answered) return std::nullopt;
  state.answered = serial;
  // Later pings may still be out: with 1 and 2 sent, an answer to 1 restarts the silence for 2.
  state.since = now;
  return serial;
}

bool ReadProofs::needs_ping(Receiver receiver, std::uint64_t serial) const {
  const auto found = m_receivers.find(receiver);
  // Compares with what was sent, not answered, so an unanswered ping of 4 already covers stroke 3.
  return found == m_receivers.end() || found->second.pinged < serial;
}

bool ReadProofs::worth_waiting(Receiver receiver, base::runtime::MonoTime now) const {
  const std::optional<std::chrono::nanoseconds> silent = silent_for(receiver, now);
  // Silence equal to the patience is already too long.
  return silent && *silent < m_patience;
}

std::optional<std::chrono::nanoseconds> ReadProofs::silent_for(Receiver receiver,
                                                               base::runtime::MonoTime now) const {
  const auto found = m_receivers.find(receiver);
  if (found == m_receivers.end() || found->second.pinged <= found->second.answered) return std::nullopt;
  return now - found->second.since;
}

bool ReadProofs::pending() const {
  return std::any_of(m_receivers.begin(), m_receivers.end(),
                     [](const auto& entry) { return entry.second.pinged > entry.second.answered; });
}

}  // namespace tolvar::computer_use::x11
