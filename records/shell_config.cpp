/*
 * Compiles the ShellConfig codec; without it, users of the header's extern template could fail to
 * link.
 */
#include "records/shell_config.h"

namespace tolvar::base::json {
template struct RecordCodec<records::ShellConfig>;
}  // namespace tolvar::base::json
