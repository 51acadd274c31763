#pragma once
// Which entries of the Gemini model list can serve a chat: those that can generate content.

#include "base/json/value.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// False only for an object whose "supportedGenerationMethods" is an array holding no string
/// "generateContent" (an empty array included); true for everything else, so a model that does not
/// say is kept.
[[nodiscard]] bool keep_gemini_model(const json::Value& model);

}  // namespace tolvar::providers
