/*
 * Tests how the settings object of an opened application stores and publishes settings, and what
 * check_settings refuses. A fixture test changes a snapshot, hands it to persist or to one of the
 * always-allow calls, and then compares the snapshot, the row read back from the store and the
 * live policy, budget and fallback values. Failed writes are provoked with database triggers,
 * races with two threads. The last test needs no application: it applies single changes to default
 * settings and compares the error text.
 */
#include "app/settings_service.h"

#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/app_fixture.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace {

using tolvar::testing::IsOk;
using tolvar::testing::RawDatabase;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace records = tolvar::records;

class SettingsService : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test works on an application
  // that did not open.
  void SetUp() override { ASSERT_THAT(test.open(), IsOk()); }
  app::AppState& state() { return test.state(); }
  // Reads the row through the store and not the snapshot, so a test sees what was written, not
  // what memory holds. `row` is false when the load failed and `*row` when it yielded no value;
  // both are checked before the double dereference. ASSERT macros cannot be used in a function
  // that returns a value, so a failure is recorded and default settings are returned.
  records::AppSettings stored() {
    auto row = state().store->load_setting<records::AppSettings>(app::kSettingsKey);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : records::AppSettings{};
  }

  TestApp test;
};

// A save reaches every live copy; the OpenRouter credit is not part of the settings and stays; the
// chain position survives a save that keeps the chain and goes back to the first entry otherwise.
TEST_F(SettingsService, ASaveTakesEffectAtOnce) {
  struct Case {
    std::string_view name;
    bool change_chain;
    std::size_t position;
  };
  // Both cases share one application: the second starts from the settings the first one saved, so
  // its budget list is already one entry shorter.
  for (const Case& c : {Case{"same chain", false, 2}, Case{"one model changed", true, 0}}) {
    SCOPED_TRACE(c.name);
    // Position 2 is neither the first entry nor a value the save carries, so keeping it (2) and
    // resetting it (0) can be told apart.
    state().settings->fallback()->with_lock([](tolvar::fallback::FallbackState& f) { f.position = 2; });
    state().settings->budget_context()->with_lock(
        [](tolvar::usage::BudgetContext& b) { b.openrouter_credit = 3.5; });
    records::AppSettings settings = state().settings->snapshot();
    settings.approvals.global = records::GlobalMode::AskAlways;
    settings.budgets.pop_back();
    settings.max_tokens += 1;
    // Changing the model of one entry, with the length and order of the chain untouched, already
    // counts as a different chain. The default chain must have at least two entries for this
    // index.
    if (c.change_chain) settings.fallback.chain[1].model += "-next";
    // Flipped in both cases, so the fallback configuration differs even where the chain does not:
    // a changed switch alone must leave position 2 in place.
    settings.fallback.deny_data_collection = !settings.fallback.deny_data_collection;

    ASSERT_THAT(state().settings->persist(settings), IsOk());
    EXPECT_EQ(state().settings->snapshot(), settings);
    EXPECT_EQ(stored(), settings);
    EXPECT_EQ(state().settings->policy()->copy(), settings.approvals);
    EXPECT_EQ(state().settings->budget_context()->copy().budgets, settings.budgets);
    EXPECT_EQ(state().settings->budget_context()->copy().openrouter_credit, 3.5);
    EXPECT_EQ(state().settings->fallback()->copy().config, settings.fallback);
    EXPECT_EQ(state().settings->fallback()->copy().position, c.position);
  }
}

TEST_F(SettingsService, AFailedWriteChangesNothing) {
  // Taken before the position is moved, which is fine because the position is not part of
  // AppSettings; it is checked on its own at the end.
  const records::AppSettings before = state().settings->snapshot();
  state().settings->fallback()->with_lock([](tolvar::fallback::FallbackState& f) { f.position = 1; });
  // Both statements are refused, so the test does not depend on whether the store inserts the row
  // or updates an existing one. The text given to RAISE comes back behind the store's "sqlite: "
  // prefix.
  RawDatabase(test.database())
      .query(
          "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'refused'); "
          "END;");
  // Touches the approvals, the budgets, the chain and a plain field, so that a live copy updated
  // before the failing write would differ from `before`.
  records::AppSettings settings = before;
  settings.approvals.global = records::GlobalMode::BypassAll;
  settings.budgets.clear();
  settings.fallback.chain.clear();
  settings.max_steps = 3;

  EXPECT_THAT(state().settings->persist(settings), tolvar::testing::HasError("sqlite: refused"));
  EXPECT_THAT(state().settings->persist_always_allow({"fs_write", "notes"}),
              tolvar::testing::HasError("sqlite: refused"));
  EXPECT_EQ(state().settings->snapshot(), before);
  EXPECT_EQ(state().settings->policy()->copy(), before.approvals);
  EXPECT_EQ(state().settings->budget_context()->copy().budgets, before.budgets);
  EXPECT_EQ(state().settings->fallback()->copy().config, before.fallback);
  // The refused settings had an empty chain; applying them to the live fallback value would have
  // changed the chain and with it the position.
  EXPECT_EQ(state().settings->fallback()->copy().position, 1u);
}

// A run's always-allow answer arrives with the policy the run had: a stricter policy the user saved
// meanwhile stays (mode, rules, a permission the user removed), and only the new permission joins it.
TEST_F(SettingsService, AnAlwaysAllowAnswerKeepsAStricterSave) {
  records::AppSettings before = state().settings->snapshot();
  before.approvals.always_allow = {{"fs_read", "old"}};
  ASSERT_THAT(state().settings->persist(before), IsOk());

  records::ApprovalPolicy run_copy = before.approvals;  // what the run changed, from before the save
  // The new permission must be the last entry, because that is the one persist_policy_change is
  // expected to pick out of the run's copy.
  run_copy.always_allow.push_back({"shell_exec", "git status"});

  records::AppSettings stricter = before;
  stricter.approvals.global = records::GlobalMode::AskAlways;
  stricter.approvals.per_tool["web_fetch"] = records::ToolRule::Deny;
  // Removes "old", which `run_copy` still lists. Were the run's whole policy written back, "old"
  // would return and the mode and the web_fetch rule would be lost.
  stricter.approvals.always_allow.clear();
  ASSERT_THAT(state().settings->persist(stricter), IsOk());

  ASSERT_THAT(state().settings->persist_policy_change(run_copy), IsOk());
  records::ApprovalPolicy expected = stricter.approvals;
  // From the run's list of "old" and "git status", only "git status" joins the emptied list.
  expected.always_allow = {{"shell_exec", "git status"}};
  EXPECT_EQ(state().settings->snapshot().approvals, expected);
  EXPECT_EQ(stored().approvals, expected);
  EXPECT_EQ(state().settings->policy()->copy(), expected);

  // The same answer again adds nothing.
  ASSERT_THAT(state().settings->persist_policy_change(run_copy), IsOk());
  EXPECT_EQ(stored().approvals, expected);
}

// Saves of the user and answers of runs at the same time: every save's stricter mode survives every
// answer, and the stored row is always the settings in force.
TEST_F(SettingsService, ConcurrentSavesAndAnswersLoseNoStricterChange) {
  // Holds the looser mode from before any save, so an answer that wrote its whole policy would
  // undo AskAlways.
  const records::ApprovalPolicy run_copy = state().settings->snapshot().approvals;  // auto_safe
  constexpr int kRounds = 40;
  std::jthread user([&] {
    for (int i = 1; i <= kRounds; ++i) {
      records::AppSettings settings = state().settings->snapshot();
      settings.approvals.global = records::GlobalMode::AskAlways;
      // Numbers the saves from 1 to 40, so the final value shows whether the last save survived
      // the answers that came after it.
      settings.max_steps = static_cast<std::uint32_t>(i);
      EXPECT_THAT(state().settings->persist(std::move(settings)), IsOk());
    }
  });
  std::jthread runs([&] {
    for (int i = 0; i < kRounds; ++i) {
      records::ApprovalPolicy changed = run_copy;
      changed.always_allow.push_back({"fs_write", "file-" + std::to_string(i)});
      EXPECT_THAT(state().settings->persist_policy_change(changed), IsOk());
    }
  });
  // Joined by hand, since the checks below need both threads finished and the jthread destructors
  // would run only at the end of the test.
  user.join();
  runs.join();

  // One more answer after both threads ended, so that an answer follows the last save whatever the
  // interleaving was.
  records::ApprovalPolicy last = run_copy;
  last.always_allow.push_back({"fs_write", "last"});
  ASSERT_THAT(state().settings->persist_policy_change(last), IsOk());
  const records::AppSettings now = state().settings->snapshot();
  EXPECT_EQ(now.approvals.global, records::GlobalMode::AskAlways);
  EXPECT_EQ(now.max_steps, static_cast<std::uint32_t>(kRounds));
  // Only this entry is certain to be there: a save replaces the whole settings value with a copy
  // that may be older than some of the "file-N" answers.
  EXPECT_THAT(now.approvals.always_allow, ::testing::Contains(records::AlwaysAllow{"fs_write", "last"}));
  EXPECT_EQ(stored(), now);
  EXPECT_EQ(state().settings->policy()->copy().global, records::GlobalMode::AskAlways);
}

// What decodes is the user's to choose; only amounts the budget checks cannot compare are refused.
TEST(CheckSettings, RefusesOnlyWhatCannotWorkNamingTheField) {
  using Change = void (*)(records::AppSettings&);
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    Change change;
    std::string_view error;  // empty: accepted
  };
  // The index in each expected text is the index the case changes, which ties the message to the
  // offending budget. Zero is the accepted boundary for an amount, while NaN and infinity need
  // cases of their own because a comparison with 0 does not catch them.
  const Case cases[] = {
      {"defaults", [](records::AppSettings&) {}, ""},
      {"no steps", [](records::AppSettings& s) { s.max_steps = 0; }, ""},
      {"no tokens", [](records::AppSettings& s) { s.max_tokens = 0; }, ""},
      {"zero budget, disabled", [](records::AppSettings& s) { s.budgets[0].hard_usd = 0; }, ""},
      {"zero budget, enabled", [](records::AppSettings& s) { s.budgets[1].hard_usd = 0; }, ""},
      {"negative budget", [](records::AppSettings& s) { s.budgets[0].hard_usd = -1; },
       "budgets[0].hard_usd must be an amount of 0 USD or more"},
      {"budget not a number",
       [](records::AppSettings& s) { s.budgets[3].hard_usd = std::numeric_limits<double>::quiet_NaN(); },
       "budgets[3].hard_usd must be an amount of 0 USD or more"},
      {"endless budget",
       [](records::AppSettings& s) { s.budgets[4].hard_usd = std::numeric_limits<double>::infinity(); },
       "budgets[4].hard_usd must be an amount of 0 USD or more"},
      {"soft above 100", [](records::AppSettings& s) { s.budgets[1].soft_pct = 150; }, ""},
      {"soft below 0", [](records::AppSettings& s) { s.budgets[1].soft_pct = -1; },
       "budgets[1].soft_pct must be a percentage of 0 or more"},
      {"soft not a number",
       [](records::AppSettings& s) { s.budgets[2].soft_pct = std::numeric_limits<double>::quiet_NaN(); },
       "budgets[2].soft_pct must be a percentage of 0 or more"},
      {"settle for a long time", [](records::AppSettings& s) { s.computer.settle_ms = 600'000; }, ""},
      // Checked when a key would be sent, not when the address is stored.
      {"plain http to another host",
       [](records::AppSettings& s) {
         s.providers[records::ProviderId::OpenAI].base_url = "http://example.com/v1";
         s.providers[records::ProviderId::Ollama].base_url = "http://10.0.0.5:11434/v1";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each case, so one change cannot influence the next and an error can only
    // come from the change under test.
    records::AppSettings settings = records::AppSettings::defaults("/home/u/TolvarAgent");
    c.change(settings);
    if (c.error.empty())
      EXPECT_THAT(app::check_settings(settings), IsOk());
    else
      EXPECT_THAT(app::check_settings(settings), tolvar::testing::HasError(std::string(c.error)));
  }
}

}  // namespace
