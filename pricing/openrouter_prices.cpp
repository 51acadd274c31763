#include "pricing/openrouter_prices.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::pricing {
namespace {

using base::json::Value;

// Whether a decimal text that std::from_chars found out of range is too small rather than too large:
// the position of its first non-zero digit, plus its exponent, is below the units place.
bool is_underflow(std::string_view number) {
  std::size_t exp_at = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, exp_at);
  std::int64_t exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view digits = number.substr(exp_at + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (ec == std::errc::result_out_of_range) return digits.front() == '-';
  }
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  auto position = first < point ? static_cast<std::int64_t>(point - first) - 1
                                : -static_cast<std::int64_t>(first - point);
  return position + exponent < 0;
}

// A decimal floating-point text in the usual syntax: an optional sign, digits with an optional point,
// an optional exponent; no white space. Values too small for a double read as 0, too large ones as
// infinite (and so are refused by the caller).
std::optional<double> read_decimal(std::string_view text) {
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);  // from_chars takes only "-"
  if (number.empty() || number.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
  if (end != number.data() + number.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return is_underflow(number) ? 0.0 : HUGE_VAL;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// A rate as OpenRouter writes it: a JSON number or a decimal text.
std::optional<double> read_rate(const Value& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return read_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

const Value* member(const Value& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A per-token rate of `object` in USD per million tokens: present, readable, finite and not negative.
std::optional<double> per_million(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  std::optional<double> rate = read_rate(*value);
  if (!rate || !std::isfinite(*rate) || *rate < 0) return std::nullopt;
  double scaled = *rate * kTokensPerMillion;
  if (!std::isfinite(scaled)) return std::nullopt;
  return scaled + 0.0;  // -0 reads as a valid rate; keep it from showing as "-0" in listings
}

// A charge per image or per request, in USD unscaled; only a finite charge above 0 counts.
std::optional<double> positive_charge(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  std::optional<double> charge = read_rate(*value);
  if (!charge || !std::isfinite(*charge) || !(*charge > 0)) return std::nullopt;
  return charge;
}

std::optional<std::uint64_t> token_count(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A value built in code from a signed integer keeps the signed kind.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

PriceMap build_openrouter_prices(std::span<const records::ModelInfo> models) {
  PriceMap prices;
  for (const records::ModelInfo& model : models) {
    std::optional<records::ModelPrice> price = parse_openrouter_pricing(model);
    if (price) prices.insert_or_assign(model.id, std::move(*price));
  }
  return prices;
}

std::optional<records::ModelPrice> parse_openrouter_pricing(const records::ModelInfo& model) {
  if (!model.pricing || !model.pricing->is_object()) return std::nullopt;
  const Value& pricing = *model.pricing;
  std::optional<double> in = per_million(pricing, "prompt");
  std::optional<double> out = per_million(pricing, "completion");
  if (!in || !out) return std::nullopt;
  records::ModelPrice price{
      .in = *in,
      .out = *out,
      .cached_in = per_million(pricing, "input_cache_read"),
      .cache_write_5m = per_million(pricing, "input_cache_write"),
      .cache_write_1h = std::nullopt,
      .cache_read_ratio = std::nullopt,
      .per_image = positive_charge(pricing, "image"),
      .per_request = positive_charge(pricing, "request"),
      .tiers = {},
      .context = model.context_length,
      .max_out = model.max_output,
      .tools = model.tools,
      .vision = model.vision,
  };
  if (const Value* overrides = member(pricing, "overrides"); overrides != nullptr && overrides->is_array())
    price.tiers = parse_openrouter_overrides(*overrides);
  return price;
}

std::vector<records::PriceTier> parse_openrouter_overrides(const Value& overrides) {
  std::vector<records::PriceTier> tiers;
  if (!overrides.is_array()) return tiers;
  tiers.reserve(overrides.size());
  for (const Value& element : overrides) {
    if (!element.is_object()) {
      tiers.emplace_back();
      continue;
    }
    tiers.push_back({
        .min_prompt_tokens = token_count(member(element, "min_prompt_tokens")),
        .utc_start = text_member(element, "utc_start"),
        .utc_end = text_member(element, "utc_end"),
        .in = per_million(element, "prompt"),
        .out = per_million(element, "completion"),
        .cached_in = per_million(element, "input_cache_read"),
        .cache_write_5m = per_million(element, "input_cache_write"),
    });
  }
  return tiers;
}

}  // namespace tolvar::pricing
