/*
 * Emits the compiled AppInfo codec that the header's extern template declaration leaves other
 * sources to link against.
 */
#include "records/app_info.h"

namespace tolvar::base::json {
template struct RecordCodec<records::AppInfo>;
}  // namespace tolvar::base::json
