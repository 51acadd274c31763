#pragma once
// What the chain selection asks of the rest of the application about an entry: its capabilities and
// price (ModelOracle, answered from the price table) and whether the budgets allow it (BudgetProbe,
// answered by the model turn). Both are built per selection and called under the fallback lock, so
// they must not wait.

#include <optional>

#include "records/fallback_config.h"
#include "records/model_caps.h"

namespace tolvar::fallback {

class ModelOracle {
 public:
  virtual ~ModelOracle() = default;
  /// The capabilities the price record states; all unknown when there is no record.
  virtual records::ModelCaps model_caps(const records::ChainEntry& entry) = 0;
  /// (3 × input price + output price) / 4 in USD per million tokens; 0.0 for a local Ollama model;
  /// nullopt when there is no price record.
  virtual std::optional<double> blended_price(const records::ChainEntry& entry) = 0;
  /// A local Ollama model, or one whose price record has a blended price of 0.0.
  virtual bool is_free_model(const records::ChainEntry& entry) = 0;
};

/// What the budgets say about calling an entry for the current turn.
struct BudgetProbeResult {
  /// Some budget is at its soft or hard level and its action asks for a cheaper model.
  bool soft_reached = false;
  /// No hard budget limit would be exceeded.
  bool within_hard = true;

  bool operator==(const BudgetProbeResult&) const = default;
};

class BudgetProbe {
 public:
  virtual ~BudgetProbe() = default;
  virtual BudgetProbeResult probe(const records::ChainEntry& entry) = 0;
};

}  // namespace tolvar::fallback
