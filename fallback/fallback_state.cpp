#include "fallback/fallback_state.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "providers/provider_names.h"

namespace tolvar::fallback {

RetryJitter clock_and_pid_jitter(const base::runtime::MonotonicClock& clock) {
  return [&clock](MonoTime now) -> std::uint64_t {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - now).count();
    std::uint64_t subsecond_nanos = elapsed > 0 ? static_cast<std::uint64_t>(elapsed % 1'000'000'000) : 0;
    return subsecond_nanos ^ static_cast<std::uint64_t>(::getpid());
  };
}

FallbackState new_fallback_state(records::FallbackConfig config) {
  FallbackState state;
  update_fallback_chain(state, config);
  return state;
}

void update_fallback_chain(FallbackState& state, const records::FallbackConfig& config) {
  if (state.chain != config.chain) state.position = 0;
  state.chain = config.chain;
  state.downgrade_on_soft = config.downgrade_on_soft;
  state.fallback_on_error = config.fallback_on_error;
  state.openrouter_server_fallback = config.openrouter_server_fallback;
  state.openrouter_cheapest = config.openrouter_cheapest;
  state.deny_data_collection = config.deny_data_collection;
  state.next_on_moderation = config.next_on_moderation;
}

void begin_run(FallbackState& state) {
  state.context_too_long.clear();
}

std::string entry_key(const records::ChainEntry& entry) {
  return fmt::format("{}:{}", providers::display_provider_id(entry.provider), entry.model);
}

}  // namespace tolvar::fallback
