#pragma once
// OpenRouterRouting: what an OpenRouter request names besides its model. The fallback engine chooses
// it for OpenRouter entries and the OpenAI-compatible client built for OpenRouter writes it out.

#include <string>
#include <vector>

#include "base/json/value.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct OpenRouterRouting {
  /// Model ids, the selected one first, then the ones the server may fall back to.
  std::vector<std::string> models{};
  /// The provider preferences: a JSON object ("require_parameters", "allow_fallbacks", ...).
  json::Value provider{};

  bool operator==(const OpenRouterRouting&) const = default;
};

}  // namespace tolvar::records
