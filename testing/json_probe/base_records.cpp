/*
 * Adds the free JSON value, under the lower-case key "value", and ProviderId to the probe
 * registry.
 */
#include "base/json/value.h"
#include "records/provider_id.h"
#include "testing/json_probe/registry.h"

namespace tolvar::testing::json_probe {

void register_base_records(Registry& registry) {
  registry.emplace("value", probe<base::json::Value>());
  registry.emplace("ProviderId", probe<records::ProviderId>());
}

}  // namespace tolvar::testing::json_probe
