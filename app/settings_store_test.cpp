/*
 * Tests the free functions that save and publish settings, working directly on an AppState. Tests
 * with the fixture open an application, prepare live values, call one of the persist functions and
 * compare the settings in force, the stored row and the live members. They cover a normal save, a
 * write the database refuses, an always-allow answer based on an outdated policy, and saves racing
 * with answers. A separate table applies single changes to default settings and compares the
 * result of check_settings.
 */
#include "app/settings_store.h"

#include <mutex>
#include <shared_mutex>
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

class SettingsStore : public ::testing::Test {
 protected:
  // Opening is asserted here because the tests use the store and the live members at once; on a
  // fatal failure GoogleTest does not run the test body.
  void SetUp() override { ASSERT_THAT(test.open(), IsOk()); }
  app::AppState& state() { return test.state(); }
  // Goes to the store for every call, so a comparison with the snapshot really compares the
  // database with memory. A failed load or an absent value is reported as a test failure, and
  // default settings are returned instead of dereferencing nothing.
  records::AppSettings stored() {
    auto row = state().store->load_setting<records::AppSettings>(app::kSettingsKey);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : records::AppSettings{};
  }

  // GoogleTest builds a new fixture for each test, so triggers and saved settings of one test do
  // not reach another.
  TestApp test;
};

// A save reaches every live copy; the OpenRouter credit is not part of the settings and stays; the
// chain position survives a save that keeps the chain and goes back to the first entry otherwise.
TEST_F(SettingsStore, ASaveTakesEffectAtOnce) {
  struct Case {
    std::string_view name;
    bool change_chain;
    std::size_t position;
  };
  // The cases run in order on the same state. The second one therefore begins with the first one's
  // saved settings and removes a further budget.
  for (const Case& c : {Case{"same chain", false, 2}, Case{"one model changed", true, 0}}) {
    SCOPED_TRACE(c.name);
    // Written without taking the member's mutex, as the test has no other thread at this point.
    // The position is set again in each round because the save may have reset it.
    state().fallback->value.position = 2;
    // The credit sits beside the budgets in the live value but not in AppSettings, so replacing
    // the whole budget context on a save would lose the 3.5.
    state().budget_context->value.openrouter_credit = 3.5;
    records::AppSettings settings = app::settings_snapshot(state());
    settings.approvals.global = records::GlobalMode::AskAlways;
    settings.budgets.pop_back();
    settings.max_tokens += 1;
    // Only a model name changes; the number of entries stays the same. That is enough to expect
    // position 0 in place of 2.
    if (c.change_chain) settings.fallback.chain[1].model += "-next";
    // Changes the fallback configuration outside the chain, which shows in the first case that a
    // new switch value is applied while position 2 stays.
    settings.fallback.deny_data_collection = !settings.fallback.deny_data_collection;

    ASSERT_THAT(app::persist_settings(state(), settings), IsOk());
    EXPECT_EQ(app::settings_snapshot(state()), settings);
    EXPECT_EQ(stored(), settings);
    EXPECT_EQ(state().approval_policy->value, settings.approvals);
    EXPECT_EQ(state().budget_context->value.budgets, settings.budgets);
    EXPECT_EQ(state().budget_context->value.openrouter_credit, 3.5);
    EXPECT_EQ(state().fallback->value.config, settings.fallback);
    EXPECT_EQ(state().fallback->value.position, c.position);
  }
}

TEST_F(SettingsStore, AFailedWriteChangesNothing) {
  const records::AppSettings before = app::settings_snapshot(state());
  // Any value but 0 would do: it makes a reset to the first entry visible after the refused save.
  state().fallback->value.position = 1;
  // persist_locked and persist_always_allow both begin their changes with save_setting, so
  // refusing inserts and updates on the table stops either of them before memory is touched.
  RawDatabase(test.database())
      .query(
          "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'refused'); "
          "END;");
  // Differs from `before` in each part that has a live copy, and in max_steps, which lives only in
  // the settings value.
  records::AppSettings settings = before;
  settings.approvals.global = records::GlobalMode::BypassAll;
  settings.budgets.clear();
  settings.fallback.chain.clear();
  settings.max_steps = 3;

  EXPECT_THAT(app::persist_settings(state(), settings), tolvar::testing::HasError("sqlite: refused"));
  // The second writer has its own code for updating the policy, so its failure path is checked
  // separately.
  EXPECT_THAT(app::persist_always_allow(state(), {"fs_write", "notes"}),
              tolvar::testing::HasError("sqlite: refused"));
  EXPECT_EQ(app::settings_snapshot(state()), before);
  EXPECT_EQ(state().approval_policy->value, before.approvals);
  EXPECT_EQ(state().budget_context->value.budgets, before.budgets);
  EXPECT_EQ(state().fallback->value.config, before.fallback);
  EXPECT_EQ(state().fallback->value.position, 1u);
}

// A run's always-allow answer arrives with the policy the run had: a stricter policy the user saved
// meanwhile stays (mode, rules, a permission the user removed), and only the new permission joins it.
TEST_F(SettingsStore, AnAlwaysAllowAnswerKeepsAStricterSave) {
  records::AppSettings before = app::settings_snapshot(state());
  // Gives the run a permission that the later save can take away again.
  before.approvals.always_allow = {{"fs_read", "old"}};
  ASSERT_THAT(app::persist_settings(state(), before), IsOk());

  records::ApprovalPolicy run_copy = before.approvals;  // what the run changed, from before the save
  // Appended at the back, since persist_policy_change reads only the last entry of the list.
  run_copy.always_allow.push_back({"shell_exec", "git status"});

  // Starts from `before` and not from `run_copy`, so this save knows nothing of the "git status"
  // answer.
  records::AppSettings stricter = before;
  stricter.approvals.global = records::GlobalMode::AskAlways;
  stricter.approvals.per_tool["web_fetch"] = records::ToolRule::Deny;
  stricter.approvals.always_allow.clear();
  ASSERT_THAT(app::persist_settings(state(), stricter), IsOk());

  ASSERT_THAT(app::persist_policy_change(state(), run_copy), IsOk());
  records::ApprovalPolicy expected = stricter.approvals;
  // The cleared list plus the one new entry. "old" stays away although `run_copy` still has it in
  // front.
  expected.always_allow = {{"shell_exec", "git status"}};
  EXPECT_EQ(app::settings_snapshot(state()).approvals, expected);
  EXPECT_EQ(stored().approvals, expected);
  EXPECT_EQ(state().approval_policy->value, expected);

  // The same answer again adds nothing.
  ASSERT_THAT(app::persist_policy_change(state(), run_copy), IsOk());
  // The entry is found in the settings and in the live policy, so neither list grows, though the
  // row is written once more.
  EXPECT_EQ(stored().approvals, expected);
}

// Saves of the user and answers of runs at the same time: every save's stricter mode survives every
// answer, and the stored row is always the settings in force.
TEST_F(SettingsStore, ConcurrentSavesAndAnswersLoseNoStricterChange) {
  // The policy each answer is built from; its mode is older than every save the user thread makes.
  const records::ApprovalPolicy run_copy = app::settings_snapshot(state()).approvals;  // auto_safe
  constexpr int kRounds = 40;
  std::jthread user([&] {
    for (int i = 1; i <= kRounds; ++i) {
      // This copy is made before persist_settings takes settings_writes, so an answer may be
      // stored in between and then be replaced by this save.
      records::AppSettings settings = app::settings_snapshot(state());
      settings.approvals.global = records::GlobalMode::AskAlways;
      // Rises to 40. An answer copies the settings under settings_writes and so carries along the
      // value of the latest save.
      settings.max_steps = static_cast<std::uint32_t>(i);
      EXPECT_THAT(app::persist_settings(state(), std::move(settings)), IsOk());
    }
  });
  std::jthread runs([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Built anew from the original policy in each round, so every answer holds exactly one added
      // entry, the last in its list.
      records::ApprovalPolicy changed = run_copy;
      changed.always_allow.push_back({"fs_write", "file-" + std::to_string(i)});
      EXPECT_THAT(app::persist_policy_change(state(), changed), IsOk());
    }
  });
  // Both threads must have ended before the final answer and the unlocked reads of live members
  // below.
  user.join();
  runs.join();

  // Ensures that the last writer is an answer with the looser mode, so the mode check means
  // something even if the user thread finished last.
  records::ApprovalPolicy last = run_copy;
  last.always_allow.push_back({"fs_write", "last"});
  ASSERT_THAT(app::persist_policy_change(state(), last), IsOk());
  const records::AppSettings now = app::settings_snapshot(state());
  EXPECT_EQ(now.approvals.global, records::GlobalMode::AskAlways);
  EXPECT_EQ(now.max_steps, static_cast<std::uint32_t>(kRounds));
  // Asks for this entry alone, because which of the "file-N" entries remain depends on how the
  // threads interleaved.
  EXPECT_THAT(now.approvals.always_allow, ::testing::Contains(records::AlwaysAllow{"fs_write", "last"}));
  // No writer is left, so row and snapshot must be equal as whole values, not just in the fields
  // checked above.
  EXPECT_EQ(stored(), now);
  EXPECT_EQ(state().approval_policy->value.global, records::GlobalMode::AskAlways);
}

TEST(CheckSettings, RefusesWhatCannotWorkNamingTheField) {
  using Change = void (*)(records::AppSettings&);
  struct Case {
    std::string_view name;
    Change change;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](records::AppSettings&) {}, ""},
      {"no steps", [](records::AppSettings& s) { s.max_steps = 0; }, "max_steps must be at least 1"},
      {"no tokens", [](records::AppSettings& s) { s.max_tokens = 0; }, "max_tokens must be at least 1"},
      {"zero budget", [](records::AppSettings& s) { s.budgets[2].hard_usd = 0; },
       "budgets[2].hard_usd must be an amount above 0 USD"},
      {"negative budget", [](records::AppSettings& s) { s.budgets[0].hard_usd = -1; },
       "budgets[0].hard_usd must be an amount above 0 USD"},
      {"small budget", [](records::AppSettings& s) { s.budgets[0].hard_usd = 0.01; }, ""},
      {"soft above 100", [](records::AppSettings& s) { s.budgets[1].soft_pct = 100.5; },
       "budgets[1].soft_pct must be between 0 and 100"},
      {"soft below 0", [](records::AppSettings& s) { s.budgets[1].soft_pct = -1; },
       "budgets[1].soft_pct must be between 0 and 100"},
      {"soft at the ends",
       [](records::AppSettings& s) { s.budgets[0].soft_pct = 0, s.budgets[1].soft_pct = 100; }, ""},
      {"settle a minute", [](records::AppSettings& s) { s.computer.settle_ms = 60'000; }, ""},
      {"settle for ever", [](records::AppSettings& s) { s.computer.settle_ms = 60'001; },
       "computer.settle_ms must be at most 60000"},
      {"plain http to another host",
       [](records::AppSettings& s) {
         s.providers[records::ProviderId::OpenAI].base_url = "http://example.com/v1";
       },
       "providers.openai.base_url: the openai key would travel unencrypted over plain http to "
       "http://example.com/v1; use an https address, or http only to this machine"},
      {"plain http to a LAN address",
       [](records::AppSettings& s) {
         s.providers[records::ProviderId::Anthropic].base_url = "http://10.0.0.5:8080";
       },
       "providers.anthropic.base_url: the anthropic key would travel unencrypted over plain http to "
       "http://10.0.0.5:8080; use an https address, or http only to this machine"},
      {"plain http to this machine",
       [](records::AppSettings& s) {
         s.providers[records::ProviderId::OpenAI].base_url = "http://127.0.0.1:8080/v1";
         s.providers[records::ProviderId::Gemini].base_url = "http://localhost:9000";
         s.providers[records::ProviderId::OpenRouter].base_url = "http://[::1]:9000/api/v1";
       },
       ""},
      {"https",
       [](records::AppSettings& s) {
         s.providers[records::ProviderId::OpenAI].base_url = "https://x.test/v1";
       },
       ""},
      {"blank base URL",
       [](records::AppSettings& s) { s.providers[records::ProviderId::OpenAI].base_url = "  "; }, ""},
      {"remote ollama without a key",
       [](records::AppSettings& s) {
         s.providers[records::ProviderId::Ollama].base_url = "http://10.0.0.5:11434/v1";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, so a change made by one row of the table is gone before the next is
    // applied.
    records::AppSettings settings = records::AppSettings::defaults("/home/u/TolvarAgent");
    c.change(settings);
    if (c.error.empty())
      EXPECT_THAT(app::check_settings(settings), IsOk());
    else
      EXPECT_THAT(app::check_settings(settings), tolvar::testing::HasError(std::string(c.error)));
  }
}

}  // namespace
