/*
 * Compiles the ProviderSettings codec that the header's extern declaration refers to.
 */
#include "records/provider_settings.h"

namespace tolvar::base::json {
template struct RecordCodec<records::ProviderSettings>;
}  // namespace tolvar::base::json
