#pragma once
// ChatRequest: one model turn as the model turn builds it and hands it to a provider client, with the
// OpenRouter routing that the fallback engine chooses for OpenRouter entries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "records/message.h"
#include "records/openrouter_routing.h"
#include "records/tool_spec.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

struct ChatRequest {
  /// The model id at the provider.
  std::string model{};
  /// The conversation, oldest first.
  std::vector<records::Message> messages{};
  /// Each tool's name, description and JSON-schema parameters.
  std::vector<records::ToolSpec> tools{};
  /// The system prompt.
  std::optional<std::string> system{};
  /// Read only by the OpenAI-compatible client built for OpenRouter.
  std::optional<records::OpenRouterRouting> openrouter{};
  /// The output-token limit.
  std::optional<std::uint32_t> max_tokens{};
  /// The sampling temperature.
  std::optional<float> temperature{};

  bool operator==(const ChatRequest&) const = default;
};

}  // namespace tolvar::providers
