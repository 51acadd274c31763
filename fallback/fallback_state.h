#pragma once
// FallbackState: the fallback engine's memory for the whole application: the configured chain and its
// six switches, and what running has taught about the entries (cool-downs after failures, blocked
// providers, models lacking tools or images, entries whose context overflowed in the current run).
//
// One state per application, behind a mutex that the callers hold around every engine operation. The
// engine keeps no clock: every operation that needs the time takes the current monotonic instant.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/runtime/clock.h"
#include "fallback/fallback_reason.h"
#include "records/fallback_config.h"
#include "records/model_caps.h"
#include "records/provider_id.h"

namespace tolvar::fallback {

using base::runtime::MonoTime;

/// An entry cooling down after failures.
struct ModelCooldown {
  /// The entry is cooling down until this instant.
  MonoTime until{};
  /// Its cooling failures during the life of the process; never reset.
  std::uint32_t failures = 0;

  bool operator==(const ModelCooldown&) const = default;
};

/// The raw material of a retry's jitter; the engine reduces it modulo 250 milliseconds. Given the
/// `now` of the failure.
using RetryJitter = std::function<std::uint64_t(MonoTime now)>;

/// The jitter of the running program: the sub-second nanoseconds of the time elapsed on `clock` since
/// `now` (0 when `now` lies ahead), XOR the process id. `clock` must outlive the returned function.
[[nodiscard]] RetryJitter clock_and_pid_jitter(
    const base::runtime::MonotonicClock& clock = base::runtime::steady_monotonic_clock());

struct FallbackState {
  /// The configured chain, in priority order, and the six switches.
  records::FallbackConfig config{};
  /// By entry key ("{provider}:{model}").
  std::map<std::string, ModelCooldown> model_cooldowns{};
  /// Every entry of the provider is cooling down until the instant.
  std::map<records::ProviderId, MonoTime> provider_cooldowns{};
  /// What provider refusals taught, by entry key; overrides the price table. Persisted by the shell
  /// under "learned_caps".
  records::LearnedCapsMap learned_caps{};
  /// Entry keys whose context window overflowed during the current run.
  std::set<std::string> context_too_long{};
  /// Where every selection starts its walk.
  std::size_t position = 0;
  /// The reason of the last move away from the first entry.
  std::optional<FallbackReason> last_reason{};
  /// Where the jitter of retry delays comes from; tests replace it.
  RetryJitter jitter = clock_and_pid_jitter();
};

/// A state holding the chain and switches of `config`, nothing learned, position 0, no reason.
[[nodiscard]] FallbackState new_fallback_state(records::FallbackConfig config);

/// Applies changed settings: replaces the configuration, and moves `position` back to 0
/// when the chain differs (another length, or any entry with another provider or model). Everything
/// learned is kept.
void update_fallback_chain(FallbackState& state, const records::FallbackConfig& config);

/// Called when a run starts: forgets the context overflows of earlier runs.
void begin_run(FallbackState& state);

/// "{provider}:{model}", e.g. "openrouter:openai/gpt-5.4-mini".
[[nodiscard]] std::string entry_key(const records::ChainEntry& entry);

}  // namespace tolvar::fallback
