#pragma once
// ChatRequest: one model turn as the model turn builds it and hands it to a provider client, with the
// OpenRouter routing that the fallback engine chooses for OpenRouter entries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "records/message.h"
#include "tools/tool.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// What an OpenRouter request names besides its model.
struct OpenRouterRouting {
  /// Model ids, the selected one first, then the ones the server may fall back to.
  std::vector<std::string> models{};
  /// The provider preferences: a JSON object ("require_parameters", "allow_fallbacks", ...).
  json::Value provider{};

  bool operator==(const OpenRouterRouting&) const = default;
};

struct ChatRequest {
  /// The model id at the provider.
  std::string model{};
  /// The conversation, oldest first.
  std::vector<records::Message> messages{};
  /// Each tool's name, description and JSON-schema parameters.
  std::vector<tools::ToolSpec> tools{};
  /// The system prompt.
  std::optional<std::string> system{};
  /// Read only by the OpenAI-compatible client built for OpenRouter.
  std::optional<OpenRouterRouting> openrouter{};
  /// The output-token limit.
  std::optional<std::uint32_t> max_tokens{};
  /// The sampling temperature.
  std::optional<float> temperature{};

  bool operator==(const ChatRequest&) const = default;
};

}  // namespace tolvar::providers
