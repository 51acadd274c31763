/*
 * Instantiates three record codecs that nest: a listing holds a price, a price holds tiers.
 */
#include "records/price.h"

namespace tolvar::base::json {
template struct RecordCodec<records::PriceTier>;
template struct RecordCodec<records::ModelPrice>;
template struct RecordCodec<records::ModelListing>;
}  // namespace tolvar::base::json
