/*
 * Emits the JSON codec of the emergency-stop event.
 */
#include "records/estop_event.h"

namespace tolvar::base::json {
template struct RecordCodec<records::EstopEvent>;
}  // namespace tolvar::base::json
