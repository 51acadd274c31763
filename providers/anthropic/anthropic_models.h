#pragma once
// The Anthropic model list: what each of its rows says of the model.

#include <optional>

#include "base/json/value.h"
#include "records/model_info.h"

namespace tolvar::providers::anthropic {

namespace json = tolvar::base::json;

/// One row of the model list's "data": nullopt when it is no object or its "id" is no text. The name
/// is "display_name"; every model takes tools; vision is "capabilities"/"image_input", an object's
/// "supported" or a bool itself, absent otherwise; no limits and no pricing.
[[nodiscard]] std::optional<records::ModelInfo> anthropic_model_row(const json::Value& row);

}  // namespace tolvar::providers::anthropic
