/*
 * Supplies the union codec instantiation that the header's extern template declaration refers to.
 */
#include "records/part.h"

namespace tolvar::base::json {
template struct UnionCodec<records::Part>;
}  // namespace tolvar::base::json
