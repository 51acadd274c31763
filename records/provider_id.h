#pragma once
// ProviderId: the five model providers, in the order every map keyed by them is written.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

enum class ProviderId { OpenRouter, OpenAI, Anthropic, Gemini, Ollama };

inline constexpr std::array kAllProviders = {ProviderId::OpenRouter, ProviderId::OpenAI,
                                             ProviderId::Anthropic, ProviderId::Gemini, ProviderId::Ollama};

constexpr auto json_enum(json::Tag<ProviderId>) {
  return json::enumeration<ProviderId>("openrouter", "openai", "anthropic", "gemini", "ollama");
}

/// The provider's lower-case name ("openrouter", "openai", ...), as entry keys, key-store names and
/// price-table rows use it.
constexpr std::string_view provider_id_text(ProviderId id) {
  return json::enum_name(id);
}

/// The provider whose name equals `text` exactly (case-sensitive), or nullopt.
[[nodiscard]] std::optional<ProviderId> parse_provider_id(std::string_view text);

/// Reads the argument `provider` of `command` (test_connection, set_api_key, delete_api_key); fails
/// with the command layer's argument-error text.
[[nodiscard]] std::expected<ProviderId, std::string> read_provider_id_arg(const json::Value& args,
                                                                          std::string_view command);

}  // namespace tolvar::records

// The codecs are instantiated once, in records/provider_id.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::ProviderId>;
}  // namespace tolvar::base::json
