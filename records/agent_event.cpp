#include "records/agent_event.h"

namespace tolvar::base::json {
template struct UnionCodec<records::AgentEvent>;
}  // namespace tolvar::base::json
