/*
 * Reads service replies member by member, checking each JSON type before taking the value. A reply
 * that lacks its essential member is refused with nullopt, while an unusable optional member of a
 * model or a generation merely leaves its field unset or zero. The key information differs, as the
 * record reader accepts or refuses it as a whole. The functions share no state and can be called
 * in any order.
 */
#include "providers/openai_compat/openai_replies.h"

#include <cstdint>

#include "base/http/percent_encoding.h"
#include "base/json/json.h"
#include "base/json/members.h"

namespace tolvar::providers {
namespace {

// Elements that are no strings are passed over; the type check has to come first because the
// reference is taken as a string.
bool array_holds_text(const json::Value& array, std::string_view text) {
  for (const json::Value& element : array)
    if (element.is_string() && element.get_ref<const std::string&>() == text) return true;
  return false;
}

}  // namespace

std::optional<records::ModelInfo> parse_model_info(const json::Value& element) {
  const json::Value* id = json::find_member(element, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  records::ModelInfo info;
  info.id = id->get<std::string>();
  if (const json::Value* name = json::find_member(element, "name"); name != nullptr && name->is_string())
    info.name = name->get<std::string>();
  // A missing member arrives here as a null pointer and ends like an unusable one, with no count:
  // both 131072.0 and -1 leave the field unset.
  info.context_length = json::count_value(json::find_member(element, "context_length"));
  if (const json::Value* top = json::find_member(element, "top_provider"))
    info.max_output = json::count_value(json::find_member(*top, "max_completion_tokens"));
  // Three outcomes: unset without an array, false when the array lacks "tools", true when it holds
  // it. Vision below follows the same pattern with "image".
  if (const json::Value* parameters = json::find_member(element, "supported_parameters");
      parameters != nullptr && parameters->is_array())
    info.tools = array_holds_text(*parameters, "tools");
  if (const json::Value* architecture = json::find_member(element, "architecture")) {
    if (const json::Value* modalities = json::find_member(*architecture, "input_modalities");
        modalities != nullptr && modalities->is_array())
      info.vision = array_holds_text(*modalities, "image");
  }
  // Copied without a type check, so a text such as "free" is kept as it is.
  if (const json::Value* pricing = json::find_member(element, "pricing")) info.pricing = *pricing;
  return info;
}

std::optional<records::NormalizedUsage> parse_generation_cost(const json::Value& reply) {
  const json::Value* data = json::find_member(reply, "data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const json::Value* total_cost = json::find_member(*data, "total_cost");
  if (total_cost == nullptr || !total_cost->is_number()) return std::nullopt;
  // Takes the first usable count of the two names, else 0. A native count of 0 is usable and stops
  // the search, whereas null or a negative number moves on to the fallback; an empty fallback
  // means there is no second name.
  auto first_count = [&](std::string_view preferred, std::string_view fallback) -> std::uint64_t {
    if (auto value = json::count_value(json::find_member(*data, preferred))) return *value;
    if (!fallback.empty())
      if (auto value = json::count_value(json::find_member(*data, fallback))) return *value;
    return 0;
  };
  const std::uint64_t prompt = first_count("native_tokens_prompt", "tokens_prompt");
  const std::uint64_t cached = first_count("native_tokens_cached", "");
  records::NormalizedUsage usage;
  // The prompt count includes the cached tokens, so 1000 with 200 cached leaves 800. The
  // comparison guards the unsigned subtraction: 100 with 120 cached gives 0 instead of wrapping
  // round to a huge number.
  usage.input_tokens = cached > prompt ? 0 : prompt - cached;
  usage.cached_input_tokens = cached;
  usage.output_tokens = first_count("native_tokens_completion", "tokens_completion");
  usage.reasoning_tokens = first_count("native_tokens_reasoning", "");
  usage.cost_usd = total_cost->get<double>();
  usage.cost_source = records::CostSource::ProviderReported;
  return usage;
}

std::optional<records::OpenRouterKeyInfo> parse_openrouter_key_info(const json::Value& reply) {
  const json::Value* data = json::find_member(reply, "data");
  if (data == nullptr) return std::nullopt;
  auto info = json::from_value<records::OpenRouterKeyInfo>(*data);
  if (!info) return std::nullopt;
  return std::move(*info);
}

std::string form_urlencode(std::string_view text) {
  return base::http::percent_encode(text, base::http::UrlPiece::FormValue);
}

}  // namespace tolvar::providers
