#pragma once
// RunOutcome: how an agent run ended, tagged by "kind"; carried by the run_finished event.
//
//   RunOutcome(run_outcome::NoModel{"EmptyChain"})  ->  {"kind":"no_model","detail":"EmptyChain"}

#include <string>
#include <variant>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

namespace run_outcome {

/// The run ended normally.
struct Completed {
  bool operator==(const Completed&) const = default;
};
/// The run used up its step limit.
struct MaxSteps {
  bool operator==(const MaxSteps&) const = default;
};
/// The run's cancellation was requested.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
/// The emergency stop ended the run.
struct EStopped {
  bool operator==(const EStopped&) const = default;
};
/// A hard budget blocks the next model call; `detail` lists the budgets concerned.
struct BudgetReached {
  std::string detail{};
  bool operator==(const BudgetReached&) const = default;
};
/// No chain entry can serve the run; `detail` says why.
struct NoModel {
  std::string detail{};
  bool operator==(const NoModel&) const = default;
};
/// The run stopped and waits for the user; `reason` says why.
struct Paused {
  std::string reason{};
  bool operator==(const Paused&) const = default;
};

}  // namespace run_outcome

struct RunOutcome : std::variant<run_outcome::Completed, run_outcome::MaxSteps, run_outcome::Cancelled,
                                 run_outcome::EStopped, run_outcome::BudgetReached, run_outcome::NoModel,
                                 run_outcome::Paused> {
  using variant::variant;
};

namespace run_outcome {

constexpr auto json_record(json::Tag<Completed>) {
  return json::record<Completed>("struct variant RunOutcome::Completed");
}
constexpr auto json_record(json::Tag<MaxSteps>) {
  return json::record<MaxSteps>("struct variant RunOutcome::MaxSteps");
}
constexpr auto json_record(json::Tag<Cancelled>) {
  return json::record<Cancelled>("struct variant RunOutcome::Cancelled");
}
constexpr auto json_record(json::Tag<EStopped>) {
  return json::record<EStopped>("struct variant RunOutcome::EStopped");
}
constexpr auto json_record(json::Tag<BudgetReached>) {
  return json::record<BudgetReached>("struct variant RunOutcome::BudgetReached",
                                     json::required("detail", &BudgetReached::detail));
}
constexpr auto json_record(json::Tag<NoModel>) {
  return json::record<NoModel>("struct variant RunOutcome::NoModel",
                               json::required("detail", &NoModel::detail));
}
constexpr auto json_record(json::Tag<Paused>) {
  return json::record<Paused>("struct variant RunOutcome::Paused", json::required("reason", &Paused::reason));
}

}  // namespace run_outcome

constexpr auto json_union(json::Tag<RunOutcome>) {
  return json::tagged_union<RunOutcome>("kind", "internally tagged enum RunOutcome", "completed", "max_steps",
                                        "cancelled", "e_stopped", "budget_reached", "no_model", "paused");
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/run_outcome.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct UnionCodec<records::RunOutcome>;
}  // namespace tolvar::base::json
