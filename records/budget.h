#pragma once
// Budget: one spending limit of the settings (AppSettings::budgets), with the spending window it
// covers (BudgetScope) and what crossing its soft threshold asks for (SoftAction).

#include <array>
#include <cstdint>
#include <optional>

#include "base/json/describe.h"
#include "records/provider_id.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// The spending window a budget covers.
enum class BudgetScope : std::uint8_t {
  Message,        // the projected cost of the one model call being checked
  Run,            // usage of the current run
  Session,        // usage of the current chat session
  Day,            // usage since the start of the local calendar day
  Month,          // usage since the start of the local calendar month
  ProviderLimit,  // like Message; also the scope of the status derived from OpenRouter's remaining credit
};

constexpr auto json_enum(json::Tag<BudgetScope>) {
  return json::enumeration<BudgetScope>("message", "run", "session", "day", "month", "provider_limit");
}

/// What reaching a budget's soft limit asks for.
enum class SoftAction : std::uint8_t {
  Warn,              // report the crossing only
  Downgrade,         // move to a cheaper chain entry
  WarnAndDowngrade,  // both
};

constexpr auto json_enum(json::Tag<SoftAction>) {
  return json::enumeration<SoftAction>("warn", "downgrade", "warn_and_downgrade");
}

struct Budget {
  BudgetScope scope = BudgetScope::Message;
  /// Present: the budget applies only to calls to, and usage of, that provider.
  std::optional<ProviderId> provider{};
  /// The hard limit in US dollars.
  double hard_usd = 0;
  /// The soft limit as a percentage of `hard_usd`.
  double soft_pct = 80.0;
  SoftAction action_on_soft = SoftAction::WarnAndDowngrade;
  /// A disabled budget is skipped by the budget check.
  bool enabled = true;

  bool operator==(const Budget&) const = default;
};

constexpr auto json_record(json::Tag<Budget>) {
  using R = Budget;
  return json::record<R>(
      "struct Budget", json::required("scope", &R::scope), json::defaulted("provider", &R::provider),
      json::required("hard_usd", &R::hard_usd),
      json::defaulted("soft_pct", &R::soft_pct, [] { return 80.0; }),
      json::defaulted("action_on_soft", &R::action_on_soft, [] { return SoftAction::WarnAndDowngrade; }),
      json::defaulted("enabled", &R::enabled, [] { return true; }));
}

/// The budgets of a fresh installation, in list order.
inline constexpr std::array<Budget, 5> DEFAULT_BUDGETS = {{
    // scope, provider, hard_usd, soft_pct, action_on_soft, enabled
    {BudgetScope::Message, std::nullopt, 0.5, 80.0, SoftAction::WarnAndDowngrade, false},
    {BudgetScope::Run, std::nullopt, 2.0, 80.0, SoftAction::WarnAndDowngrade, true},
    {BudgetScope::Session, std::nullopt, 10.0, 80.0, SoftAction::WarnAndDowngrade, false},
    {BudgetScope::Day, std::nullopt, 5.0, 80.0, SoftAction::WarnAndDowngrade, true},
    {BudgetScope::Month, std::nullopt, 50.0, 80.0, SoftAction::WarnAndDowngrade, true},
}};

}  // namespace tolvar::records

// The codecs are instantiated once, in records/budget.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::BudgetScope>;
extern template struct EnumCodec<records::SoftAction>;
extern template struct RecordCodec<records::Budget>;
}  // namespace tolvar::base::json
