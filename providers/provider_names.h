#pragma once
// The text form of a ProviderId ("openrouter", "openai", "anthropic", "gemini", "ollama"), as entry
// keys, key-store names and price-table rows use it, and its inverse.

#include <optional>
#include <string_view>

#include "records/provider_id.h"

namespace tolvar::providers {

/// The provider's lower-case name.
[[nodiscard]] std::string_view display_provider_id(records::ProviderId id);

/// The provider whose name equals `text` exactly (case-sensitive), or nullopt.
[[nodiscard]] std::optional<records::ProviderId> parse_provider_id(std::string_view text);

}  // namespace tolvar::providers
