#pragma once
// Gemini's model list: which of its entries can serve a chat, and what each one says of itself.

#include <optional>

#include "base/json/value.h"
#include "records/model_info.h"

namespace tolvar::providers::gemini {

namespace json = tolvar::base::json;

/// False only for an object whose "supportedGenerationMethods" is an array holding no string
/// "generateContent" (an empty array included); true for everything else, so a model that does not
/// say is kept.
[[nodiscard]] bool keep_gemini_model(const json::Value& model);

/// One model of the list: nullopt when it is no object or has no "name" text. The id is the name with
/// every leading "models/" removed; the name is "displayName"; the limits are "inputTokenLimit" and
/// "outputTokenLimit" when they are non-negative integers; tools, vision and pricing are unknown.
[[nodiscard]] std::optional<records::ModelInfo> map_gemini_model(const json::Value& model);

}  // namespace tolvar::providers::gemini
