/*
 * Holds the one instantiation of both codecs the header declares extern.
 */
#include "records/key_status.h"

namespace tolvar::base::json {
template struct RecordCodec<records::KeyPresence>;
template struct EnumCodec<records::VaultState>;
}  // namespace tolvar::base::json
