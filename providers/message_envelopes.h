#pragma once
// The per-message object shapes of the Anthropic and Gemini request bodies: each (role, content) pair
// becomes {"content":[…],"role":…} or {"parts":[…],"role":…}.

#include <string>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// One object per pair, in order: "content" holds the blocks as an array, "role" the role text.
[[nodiscard]] std::vector<json::Value> wrap_anthropic_messages(
    std::vector<std::pair<std::string, std::vector<json::Value>>> messages);

/// One object per pair, in order: "parts" holds the parts as an array, "role" the role text.
[[nodiscard]] std::vector<json::Value> wrap_gemini_contents(
    std::vector<std::pair<std::string, std::vector<json::Value>>> contents);

}  // namespace tolvar::providers
