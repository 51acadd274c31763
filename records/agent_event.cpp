/*
 * Holds the single compiled copy of the event variant's special members, comparison and JSON
 * codec.
 */
#include "records/agent_event.h"

#include <type_traits>

namespace tolvar::records {

// A record whose move can throw stops the build here, instead of ending in std::terminate inside
// the noexcept moves below.
static_assert(std::is_nothrow_move_constructible_v<AgentEvent::variant> &&
              std::is_nothrow_move_assignable_v<AgentEvent::variant>);

AgentEvent::AgentEvent(const AgentEvent&) = default;
AgentEvent::AgentEvent(AgentEvent&&) noexcept = default;
AgentEvent& AgentEvent::operator=(const AgentEvent&) = default;
AgentEvent& AgentEvent::operator=(AgentEvent&&) noexcept = default;
AgentEvent::~AgentEvent() = default;

bool operator==(const AgentEvent& a, const AgentEvent& b) {
  // The casts select std::variant's comparison; without them this operator would call itself.
  return static_cast<const AgentEvent::variant&>(a) == static_cast<const AgentEvent::variant&>(b);
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct UnionCodec<records::AgentEvent>;
}  // namespace tolvar::base::json
