#pragma once
// The per-message object shapes of the Anthropic and Gemini request bodies: each (role, content) pair
// becomes {"content":[…],"role":…} or {"parts":[…],"role":…}.

#include <string>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// The turns of a conversation being mapped: (role, items) pairs.
using RoleTurns = std::vector<std::pair<std::string, std::vector<json::Value>>>;

/// Adds one message's items to `turns`: nothing when `items` is empty (so a message with nothing to
/// say does not split the turns around it), appended to the last turn when its role is `role` (the
/// services want the roles to alternate), else as a new turn.
void add_to_turns(RoleTurns& turns, std::string role, std::vector<json::Value> items);

/// One object per pair, in order: "content" holds the blocks as an array, "role" the role text.
[[nodiscard]] std::vector<json::Value> wrap_anthropic_messages(
    std::vector<std::pair<std::string, std::vector<json::Value>>> messages);

/// One object per pair, in order: "parts" holds the parts as an array, "role" the role text.
[[nodiscard]] std::vector<json::Value> wrap_gemini_contents(
    std::vector<std::pair<std::string, std::vector<json::Value>>> contents);

}  // namespace tolvar::providers
