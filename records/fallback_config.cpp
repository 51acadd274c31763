/*
 * Builds the default model chain, reads the model chosen for a message from the command arguments,
 * and puts that choice at the head of a chain.
 */
#include "records/fallback_config.h"

#include <algorithm>

#include "base/json/json.h"

namespace tolvar::records {

FallbackConfig default_fallback_config() {
  FallbackConfig config;
  for (const char* model :
       {"openai/gpt-5.4-mini", "google/gemini-3-flash-preview", "anthropic/claude-haiku-5.5",
        "google/gemini-2.5-flash-lite", "qwen/qwen3.7-flash"})
    config.chain.push_back({ProviderId::OpenRouter, model});
  return config;
}

FallbackConfig pin_chosen_model(FallbackConfig config, const std::optional<ChainEntry>& chosen) {
  if (!chosen) return config;
  // Erasing before inserting removes every equal entry: choosing A for the chain A, B, A gives A,
  // B. A model not in the chain is simply added in front.
  std::erase(config.chain, *chosen);
  config.chain.insert(config.chain.begin(), *chosen);
  return config;
}

std::expected<std::optional<ChainEntry>, std::string> read_model_arg(const json::Value& args) {
  return json::read_optional_arg<ChainEntry>(args, "model", "send_message");
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct RecordCodec<records::ChainEntry>;
template struct RecordCodec<records::FallbackConfig>;
}  // namespace tolvar::base::json
