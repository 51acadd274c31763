#include "records/usage_summary.h"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/budget_status.h"
#include "records/session_summary.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
using namespace tolvar::records;
using namespace std::chrono_literals;
using tolvar::testing::IsOkAndHolds;

namespace {

constexpr std::string_view kEmptyTotals =
    R"({"calls":0,"input_tokens":0,"cached_input_tokens":0,"cache_write_tokens":0,"output_tokens":0,)"
    R"("reasoning_tokens":0,"cost_usd":0.0,"has_estimates":false,"unknown_cost_calls":0})";

TEST(UsageSummary, WritesNullForUnnamedScopesAndMissingLimits) {
  UsageSummary summary{.session = {.scope = BudgetScope::Session},
                       .day = {.scope = BudgetScope::Day, .hard_usd = 5.0, .soft_usd = 4.0},
                       .month = {.scope = BudgetScope::Month}};
  const std::string totals(kEmptyTotals);
  EXPECT_EQ(json::to_json(summary),
            R"({"message":null,"run":null,"session":{"scope":"session","totals":)" + totals +
                R"(,"hard_usd":null,"soft_usd":null},"day":{"scope":"day","totals":)" + totals +
                R"(,"hard_usd":5.0,"soft_usd":4.0},"month":{"scope":"month",)" + R"("totals":)" + totals +
                R"(,"hard_usd":null,"soft_usd":null}})");
}

TEST(UsageTotals, WritesSumsAndANonFiniteCostAsNull) {
  UsageTotals totals{.calls = 3,
                     .input_tokens = 1200,
                     .cached_input_tokens = 300,
                     .cache_write_tokens = 40,
                     .output_tokens = 500,
                     .reasoning_tokens = 20,
                     .cost_usd = 0.0123,
                     .has_estimates = true,
                     .unknown_cost_calls = 1};
  EXPECT_EQ(
      json::to_json(totals),
      R"({"calls":3,"input_tokens":1200,"cached_input_tokens":300,"cache_write_tokens":40,"output_tokens":500,)"
      R"("reasoning_tokens":20,"cost_usd":0.0123,"has_estimates":true,"unknown_cost_calls":1})");
  totals.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_json(totals).find(R"("cost_usd":null,)"), std::string::npos);
}

TEST(BudgetStatus, WritesNullForAllProviders) {
  BudgetStatus status{.scope = BudgetScope::ProviderLimit,
                      .spent_usd = 9.5,
                      .projected_usd = 10.25,
                      .soft_usd = 8,
                      .hard_usd = 10,
                      .level = BudgetLevel::Hard,
                      .action_on_soft = SoftAction::Downgrade};
  EXPECT_EQ(
      json::to_json(status),
      R"({"scope":"provider_limit","provider":null,"spent_usd":9.5,"projected_usd":10.25,"soft_usd":8.0,)"
      R"("hard_usd":10.0,"level":"hard","action_on_soft":"downgrade"})");
  status.provider = ProviderId::OpenRouter;
  status.level = BudgetLevel::Ok;
  EXPECT_NE(json::to_json(status).find(R"("provider":"openrouter",)"), std::string::npos);
  EXPECT_NE(json::to_json(status).find(R"("level":"ok",)"), std::string::npos);
}

TEST(SessionSummary, WritesTimesInUtcWithZ) {
  const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + 9h + 30min;
  SessionSummary session{.id = "s1", .title = "New chat", .created_at = noon, .updated_at = noon + 250ms};
  const std::string_view text =
      R"({"id":"s1","title":"New chat","created_at":"2026-01-05T09:30:00Z","updated_at":"2026-01-05T09:30:00.250Z"})";
  EXPECT_EQ(json::to_json(session), text);
  EXPECT_THAT(json::from_stored<SessionSummary>(text), IsOkAndHolds(session));
  // The stored form with +00:00 (or any offset) reads as the same instant.
  EXPECT_THAT(json::from_stored<SessionSummary>(
                  R"({"id":"s1","title":"New chat","created_at":"2026-01-05T10:30:00+01:00",)"
                  R"("updated_at":"2026-01-05T09:30:00.250+00:00"})"),
              IsOkAndHolds(session));
}

TEST(DailyCost, WritesDayCostAndCalls) {
  EXPECT_EQ(
      json::to_json(std::vector<DailyCost>{{.day = "2026-01-05", .cost_usd = 1.5, .calls = 12},
                                           {.day = "2026-01-06", .cost_usd = 0, .calls = 0}}),
      R"([{"day":"2026-01-05","cost_usd":1.5,"calls":12},{"day":"2026-01-06","cost_usd":0.0,"calls":0}])");
}

}  // namespace
