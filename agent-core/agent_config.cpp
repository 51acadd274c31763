/*
 * Turns the next id of the runtime's source into UUID text, so a counting source gives predictable
 * ids.
 */
#include "agent-core/agent_config.h"

#include "base/uuid/uuid.h"

namespace tolvar::agent_core {

std::string new_uuid_text(const AgentRuntime& runtime) {
  return base::uuid::Uuid{runtime.uuids->next()}.hyphenated();
}

}  // namespace tolvar::agent_core
