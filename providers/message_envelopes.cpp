/*
 * Turns (role, items) pairs into the per-message JSON objects of two request bodies. add_to_turns
 * gathers messages into the list first, so that two neighbours share no role; the two wrap
 * functions then differ only in the key they hand to wrap.
 */
#include "providers/message_envelopes.h"

#include <iterator>
#include <string_view>

namespace tolvar::providers {
namespace {

// Takes the pairs by value and moves roles and items out of them, so large content such as image
// data is not copied.
std::vector<json::Value> wrap(std::vector<std::pair<std::string, std::vector<json::Value>>> pairs,
                              std::string_view content_key) {
  std::vector<json::Value> out;
  out.reserve(pairs.size());
  for (auto& [role, items] : pairs) {
    json::Value array = json::Value::array();
    for (json::Value& item : items)
      array.push_back(std::move(item));
    json::Value message = json::Value::object();
    message[std::string(content_key)] = std::move(array);
    message["role"] = std::move(role);
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

void add_to_turns(RoleTurns& turns, std::string role, std::vector<json::Value> items) {
  if (items.empty()) return;
  // Only the last turn is compared: user, user, assistant, user gives three turns, the first with
  // the items of both user messages.
  if (!turns.empty() && turns.back().first == role) {
    auto& merged = turns.back().second;
    merged.insert(merged.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return;
  }
  turns.emplace_back(std::move(role), std::move(items));
}

std::vector<json::Value> wrap_anthropic_messages(
    std::vector<std::pair<std::string, std::vector<json::Value>>> messages) {
  return wrap(std::move(messages), "content");
}

std::vector<json::Value> wrap_gemini_contents(
    std::vector<std::pair<std::string, std::vector<json::Value>>> contents) {
  return wrap(std::move(contents), "parts");
}

}  // namespace tolvar::providers
