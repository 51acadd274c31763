/*
 * Supplies the codec instantiation that the header's extern template declaration refers to.
 */
#include "records/openrouter_key_info.h"

namespace tolvar::base::json {
template struct RecordCodec<records::OpenRouterKeyInfo>;
}  // namespace tolvar::base::json
