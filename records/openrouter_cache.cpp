/*
 * Holds the one instantiation of the codec for OpenRouterCache.
 */
#include "records/openrouter_cache.h"

namespace tolvar::base::json {
template struct RecordCodec<records::OpenRouterCache>;
}  // namespace tolvar::base::json
