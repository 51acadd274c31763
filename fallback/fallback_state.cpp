/*
 * Creates and updates the FallbackState that the engine operations share. A new state takes its
 * chain through the same update function as changed settings do, and entry_key builds the text
 * under which an entry is filed in the state's maps and set.
 */
#include "fallback/fallback_state.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "records/provider_id.h"

namespace tolvar::fallback {

RetryJitter clock_and_pid_jitter(const base::runtime::MonotonicClock& clock) {
  return [&clock](MonoTime now) -> std::uint64_t {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - now).count();
    // The sign is tested first because a negative remainder would become a huge number in the
    // unsigned cast.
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
  // The chains are compared before the assignment below; afterwards they would be equal and an old
  // position would survive on a new chain.
  if (state.config.chain != config.chain) state.position = 0;
  state.config = config;
}

void begin_run(FallbackState& state) {
  state.context_too_long.clear();
}

std::string entry_key(const records::ChainEntry& entry) {
  return fmt::format("{}:{}", records::provider_id_text(entry.provider), entry.model);
}

}  // namespace tolvar::fallback
