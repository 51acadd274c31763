#pragma once
// Choosing the chain entry that serves a model turn: the first entry from the current position on
// that can serve the request (capabilities, context size, not cooling down) within the hard budgets,
// with a step to a cheaper entry when a soft budget asks for it, and the OpenRouter routing to send
// along.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fallback/fallback_reason.h"
#include "fallback/fallback_state.h"
#include "fallback/model_oracle.h"
#include "records/fallback_config.h"
#include "records/openrouter_routing.h"
#include "records/provider_id.h"

namespace tolvar::fallback {

/// What the request needs of a model.
struct SelectionNeeds {
  /// The context window the request needs, in tokens.
  std::uint64_t min_ctx = 0;
  bool needs_tools = false;
  bool needs_vision = false;

  bool operator==(const SelectionNeeds&) const = default;
};

/// The entry chosen for a turn.
struct ChainSelection {
  std::string model{};
  records::ProviderId provider = records::ProviderId::OpenRouter;
  /// Present exactly when `provider` is OpenRouter.
  std::optional<records::OpenRouterRouting> openrouter{};
  /// The entry's index in the chain.
  std::size_t position = 0;
  /// Why the turn does not run on the first entry; none when it does.
  std::optional<FallbackReason> reason{};

  bool operator==(const ChainSelection&) const = default;
};

/// Why no entry was chosen.
struct FallbackError {
  enum class Kind : std::uint8_t {
    EmptyChain,      // the chain has no entry
    BudgetReached,   // some entry qualified, but every qualifying one would exceed a hard budget
    NoCapableModel,  // no entry meets the requirements (or all are cooling down)
  };
  Kind kind = Kind::EmptyChain;
  /// For NoCapableModel: "tools={} vision={} min_ctx={}".
  std::string requirements{};

  bool operator==(const FallbackError&) const = default;
};

/// Providers that one run has no client for (no API key). The run keeps its own set: runs started with
/// other keys are not affected, and a key set later is used by the next run.
using ProviderSet = std::set<records::ProviderId>;

/// The debug form the no_model outcome puts into its detail: "EmptyChain", "BudgetReached",
/// "NoCapableModel { requirements: \"tools=true vision=false min_ctx=1200\" }", the requirements quoted
/// with a backslash before a double quote or backslash and control characters escaped (\n, \u{1b}).
[[nodiscard]] std::string fallback_error_debug(const FallbackError& error);

/// Whether the entry is cooling down at `now`, by its own record or its provider's.
[[nodiscard]] bool is_cooling_down(const FallbackState& state, const records::ChainEntry& entry,
                                   MonoTime now);

/// Whether the entry at `index` can serve `needs` at `now`: its capabilities (the oracle's, overridden
/// by learned ones; unknown never excludes) and context size suffice, its context did not overflow in
/// this run, its provider is not among the run's `without_client`, and it is not cooling down. False
/// for an index past the chain.
[[nodiscard]] bool is_entry_eligible(const FallbackState& state, const SelectionNeeds& needs,
                                     ModelOracle& oracle, MonoTime now, std::size_t index,
                                     const ProviderSet& without_client = {});

/// Chooses the entry for a turn of a run that has no client for the providers in `without_client`
/// (see the header comment). Moves `state.position` only for a budget downgrade; sets or clears
/// `state.last_reason`. The oracle and the probe are called under the caller's lock.
[[nodiscard]] std::expected<ChainSelection, FallbackError> select_chain_entry(
    FallbackState& state, const SelectionNeeds& needs, ModelOracle& oracle, BudgetProbe& probe, MonoTime now,
    const ProviderSet& without_client = {});

/// Up to two model ids of eligible OpenRouter entries after `selected` that stay within the hard
/// budgets, in chain order: the models an OpenRouter request names for the server to fall back to.
[[nodiscard]] std::vector<std::string> collect_openrouter_fallbacks(const FallbackState& state,
                                                                    const SelectionNeeds& needs,
                                                                    ModelOracle& oracle, BudgetProbe& probe,
                                                                    MonoTime now, std::size_t selected,
                                                                    const ProviderSet& without_client = {});

}  // namespace tolvar::fallback
