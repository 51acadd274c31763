#include "pricing/cost.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

namespace tolvar::pricing {
namespace {

constexpr double kDefaultCacheReadRatio = 0.1;
constexpr double kCacheWrite5mFactor = 1.25;
constexpr double kCacheWrite1hFactor = 2.0;
constexpr int kMinutesPerDay = 24 * 60;

// "hh:mm" (one or two digits each) as minutes after midnight; hours 0..23, minutes 0..59.
std::optional<int> read_clock_time(std::string_view text) {
  auto read_field = [&](std::size_t& at, int limit) -> std::optional<int> {
    int value = 0;
    std::size_t digits = 0;
    while (at < text.size() && digits < 2 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > limit) return std::nullopt;
    return value;
  };
  std::size_t at = 0;
  std::optional<int> hours = read_field(at, 23);
  if (!hours || at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  std::optional<int> minutes = read_field(at, 59);
  if (!minutes || at != text.size()) return std::nullopt;
  return *hours * 60 + *minutes;
}

// The UTC time of day of `now` in whole minutes after midnight.
int utc_minute_of_day(base::time::UtcInstant now) {
  auto minutes = std::chrono::floor<std::chrono::minutes>(now) - std::chrono::floor<std::chrono::days>(now);
  return static_cast<int>(minutes.count());
}

bool in_window(const records::PriceTier& tier, int minute) {
  if (!tier.utc_start && !tier.utc_end) return true;
  // A tier with one end only, or an end that does not read, never applies.
  if (!tier.utc_start || !tier.utc_end) return false;
  std::optional<int> start = read_clock_time(*tier.utc_start);
  std::optional<int> end = read_clock_time(*tier.utc_end);
  if (!start || !end) return false;
  if (*start <= *end) return *start <= minute && minute < *end;
  return minute >= *start || minute < *end;  // the window runs across midnight
}

bool tier_applies(const records::PriceTier& tier, std::uint64_t prompt_tokens, int minute) {
  if (tier.min_prompt_tokens && prompt_tokens < *tier.min_prompt_tokens) return false;
  return in_window(tier, minute);
}

bool is_cost(double value) {
  return std::isfinite(value) && value >= 0;
}

// The cost formula every figure of this file comes from: each kind of token at its rate for this
// prompt size, the images at the image charge, and the charge per call.
double call_cost(const records::ModelPrice& price, const records::NormalizedUsage& usage,
                 base::time::UtcInstant now) {
  const EffectiveRates rates = effective_rates(price, prompt_size(usage), now);
  auto tokens = [](std::uint64_t count) { return static_cast<double>(count); };
  double cost =
      (tokens(usage.input_tokens) * rates.in + tokens(usage.cached_input_tokens) * rates.cached_in +
       tokens(usage.cache_write_5m_tokens) * rates.cache_write_5m +
       tokens(usage.cache_write_1h_tokens) * rates.cache_write_1h + tokens(usage.output_tokens) * rates.out) /
      kTokensPerMillion;
  cost += static_cast<double>(usage.image_count) * price.per_image.value_or(0.0);
  cost += price.per_request.value_or(0.0);
  return cost;
}

}  // namespace

std::uint64_t prompt_size(const records::NormalizedUsage& usage) {
  return usage.input_tokens + usage.cached_input_tokens + usage.cache_write_5m_tokens +
         usage.cache_write_1h_tokens;
}

EffectiveRates effective_rates(const records::ModelPrice& price, std::uint64_t prompt_tokens,
                               base::time::UtcInstant now) {
  double in = price.in;
  double out = price.out;
  // Absent: derived from the final input rate once the tiers are through.
  std::optional<double> cached_in = price.cached_in;
  std::optional<double> cache_write_5m = price.cache_write_5m;

  const int minute = price.tiers.empty() ? 0 : utc_minute_of_day(now);
  for (const records::PriceTier& tier : price.tiers) {
    if (!tier_applies(tier, prompt_tokens, minute)) continue;
    if (tier.in) {
      in = *tier.in;
      // A cached rate derived from the old input rate would be stale; one the price states stays.
      if (!tier.cached_in && !price.cached_in) cached_in.reset();
    }
    if (tier.out) out = *tier.out;
    if (tier.cached_in) cached_in = *tier.cached_in;
    if (tier.cache_write_5m) cache_write_5m = *tier.cache_write_5m;
  }

  return EffectiveRates{
      .in = in,
      .out = out,
      .cached_in = cached_in ? *cached_in : price.cache_read_ratio.value_or(kDefaultCacheReadRatio) * in,
      .cache_write_5m = cache_write_5m ? *cache_write_5m : kCacheWrite5mFactor * in,
      .cache_write_1h = price.cache_write_1h ? *price.cache_write_1h : kCacheWrite1hFactor * in,
  };
}

records::NormalizedUsage compute_cost(const PriceTable& table, records::ProviderId provider,
                                      std::string_view model_actual, std::string_view model_requested,
                                      records::NormalizedUsage usage, base::time::UtcInstant now) {
  using records::CostSource;
  if (usage.cost_source == CostSource::ProviderReported && usage.cost_usd && is_cost(*usage.cost_usd))
    return usage;
  if (is_free_provider(provider)) {
    usage.cost_usd = 0.0;
    usage.cost_source = CostSource::Free;
    return usage;
  }
  const records::ModelPrice* price = lookup_price(table, provider, model_actual);
  if (price == nullptr) price = lookup_price(table, provider, model_requested);
  if (price == nullptr) {
    usage.cost_usd.reset();
    usage.cost_source = CostSource::Unknown;
    return usage;
  }

  const double cost = call_cost(*price, usage, now);
  if (!is_cost(cost)) {
    // A figure no budget can compare against must not count as spent; leave the cost unknown instead.
    usage.cost_usd.reset();
    usage.cost_source = CostSource::Unknown;
    return usage;
  }
  usage.cost_usd = cost;
  usage.cost_source =
      usage.cost_source == CostSource::Estimated ? CostSource::Estimated : CostSource::Computed;
  return usage;
}

double projected_cost(const PriceTable& table, records::ProviderId provider, std::string_view model,
                      std::uint64_t prompt_tokens, std::uint64_t output_tokens, base::time::UtcInstant at) {
  if (is_free_provider(provider)) return 0;
  const records::ModelPrice* price = lookup_price(table, provider, model);
  if (price == nullptr) return 0;
  return call_cost(
      *price, records::NormalizedUsage{.input_tokens = prompt_tokens, .output_tokens = output_tokens}, at);
}

std::optional<double> blended_price(const PriceTable& table, records::ProviderId provider,
                                    std::string_view model) {
  if (is_free_provider(provider)) return 0.0;
  const records::ModelPrice* price = lookup_price(table, provider, model);
  if (price == nullptr) return std::nullopt;
  return (3 * price->in + price->out) / 4;
}

bool is_free_model(const PriceTable& table, records::ProviderId provider, std::string_view model) {
  return blended_price(table, provider, model) == 0.0;
}

}  // namespace tolvar::pricing
