#pragma once
// BudgetStatus: the state of one budget after a check, with its BudgetLevel; a list of them is the
// budget_warning run event.

#include <cstdint>
#include <optional>

#include "base/json/describe.h"
#include "records/budget.h"
#include "records/provider_id.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// Where a budget's projection stands.
enum class BudgetLevel : std::uint8_t {
  Ok,
  Soft,  // the soft limit is reached
  Hard,  // the hard limit is reached
};

constexpr auto json_enum(json::Tag<BudgetLevel>) {
  return json::enumeration<BudgetLevel>("ok", "soft", "hard");
}

struct BudgetStatus {
  BudgetScope scope = BudgetScope::Message;
  /// The provider the budget is limited to; absent (null) for all providers.
  std::optional<ProviderId> provider{};
  /// Spent so far in the scope.
  double spent_usd = 0;
  /// The amount expected after the next call.
  double projected_usd = 0;
  double soft_usd = 0;
  double hard_usd = 0;
  BudgetLevel level = BudgetLevel::Ok;
  /// What the budget asks for at the soft limit.
  SoftAction action_on_soft = SoftAction::WarnAndDowngrade;

  bool operator==(const BudgetStatus&) const = default;
};

constexpr auto json_record(json::Tag<BudgetStatus>) {
  using R = BudgetStatus;
  return json::record<R>(
      "struct BudgetStatus", json::required("scope", &R::scope), json::optional("provider", &R::provider),
      json::required("spent_usd", &R::spent_usd), json::required("projected_usd", &R::projected_usd),
      json::required("soft_usd", &R::soft_usd), json::required("hard_usd", &R::hard_usd),
      json::required("level", &R::level), json::required("action_on_soft", &R::action_on_soft));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/budget_status.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::BudgetLevel>;
extern template struct RecordCodec<records::BudgetStatus>;
}  // namespace tolvar::base::json
