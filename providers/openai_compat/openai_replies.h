#pragma once
// Reading the small replies of the OpenAI-compatible services: model-list elements, OpenRouter's
// record of one generation (its cost and token counts) and OpenRouter's key information.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "records/model_info.h"
#include "records/openrouter_key_info.h"
#include "records/usage.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// One element of a model list's "data" array; nullopt when it is no object or its "id" is no text.
/// Counts are taken only as non-negative integers; "tools" and "vision" are absent when the provider
/// does not say.
[[nodiscard]] std::optional<records::ModelInfo> parse_model_info(const json::Value& element);

/// The usage OpenRouter reports for one generation; nullopt unless "data" is an object holding a
/// numeric "total_cost". Native token counts are preferred to the normalized ones.
[[nodiscard]] std::optional<records::NormalizedUsage> parse_generation_cost(const json::Value& reply);

/// The key information inside a key reply's "data" member, read by the record rules (an object, or an
/// array of the nine fields); nullopt for anything that does not read as that record.
[[nodiscard]] std::optional<records::OpenRouterKeyInfo> parse_openrouter_key_info(const json::Value& reply);

/// `text` encoded as a value of application/x-www-form-urlencoded: ASCII letters, digits and "*-._"
/// unchanged, a space as "+", every other byte as "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string form_urlencode(std::string_view text);

}  // namespace tolvar::providers
