#pragma once
// The free JSON value: arguments of tool calls, request bodies, schemas, provider data.
//
// nlohmann::json with its default std::map objects, so object keys are unique and kept in ascending
// byte order. Integers keep their digits: a non-negative integer is held as unsigned, a negative one
// as signed, every other number as a double. Build values with this header's helpers or nlohmann's
// API; read and write them only through base/json (its texts, positions and number forms).

#include <nlohmann/json.hpp>

namespace tolvar::base::json {

using Value = nlohmann::json;

}  // namespace tolvar::base::json
