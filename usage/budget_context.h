#pragma once
// BudgetContext: what the budget checks read about budgets — the budgets of the settings and what is
// left on the OpenRouter key.
//
// The application keeps one behind a reader-writer lock: saving the settings replaces `budgets`, the
// OpenRouter key-information refresh writes `openrouter_credit`, and the agent core copies the whole
// value at the start of every model turn and checks against the copy.

#include <optional>
#include <vector>

#include "records/budget.h"

namespace tolvar::usage {

struct BudgetContext {
  /// USD still available on the OpenRouter key; absent while unknown or when the key has no limit.
  std::optional<double> openrouter_credit{};
  /// In the order of the settings.
  std::vector<records::Budget> budgets{};

  bool operator==(const BudgetContext&) const = default;
};

}  // namespace tolvar::usage
