#include "app/app_state.h"

#include <fstream>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_layer.h"
#include "app/estop.h"
#include "app/settings_service.h"
#include "base/json/json.h"
#include "records/app_settings.h"
#include "records/model_caps.h"
#include "records/openrouter_cache.h"
#include "testing/app_fixture.h"
#include "testing/file_mode.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace {

using namespace std::chrono_literals;
using tolvar::testing::mode_of;
using tolvar::testing::RawDatabase;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace records = tolvar::records;

// The first start has no stored settings: the defaults over the profile's "TolvarAgent" folder, which
// is created; the data folder is private to the user.
TEST(AppStateOpen, FirstStartTakesTheDefaultsOverTheProfileFolder) {
  TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  app::AppState& state = test.state();

  EXPECT_EQ(state.settings->snapshot(), records::AppSettings::defaults(test.workspace_root().string()));
  EXPECT_TRUE(std::filesystem::is_directory(test.workspace_root()));
  EXPECT_EQ(mode_of(state.data_dir), 0700u);
  EXPECT_EQ(state.data_dir, test.data.path() / "com.ostrel.tolvaragent");
  EXPECT_FALSE(state.estop_latch->latched());
  EXPECT_EQ(state.settings->policy()->copy(), state.settings->snapshot().approvals);
  EXPECT_EQ(state.settings->budget_context()->copy().budgets, state.settings->snapshot().budgets);
  EXPECT_EQ(state.settings->budget_context()->copy().openrouter_credit, std::nullopt);
  EXPECT_EQ(state.settings->fallback()->copy().config, state.settings->snapshot().fallback);
  EXPECT_EQ(state.keys.notice, std::nullopt);
  EXPECT_EQ(state.keys.vault, nullptr);
}

TEST(AppStateOpen, WithoutAProfileFolderTheWorkspaceIsInTheDataFolder) {
  TestApp test;
  app::AppOptions options = test.options();
  options.default_workspace_root = [] { return std::nullopt; };
  auto state = app::AppState::open(std::move(options));
  ASSERT_TRUE(state) << state.error();
  const std::filesystem::path root = (*state)->data_dir / "workspace";
  EXPECT_EQ((*state)->settings->snapshot().workspace_roots, std::vector<std::string>{root.string()});
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

TEST(AppStateOpen, AnUnusableDataFolderStopsStartUp) {
  TestApp test;
  std::ofstream(test.data.path() / "file") << "not a folder";
  app::AppOptions options = test.options();
  options.data_folder = test.data.path() / "file" / "data";
  auto state = app::AppState::open(std::move(options));
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error(), ::testing::StartsWith("cannot create "));
}

// Saved settings are what the next start finds; the live copies start from them too.
TEST(AppStateOpen, SavedSettingsSurviveARestart) {
  TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  records::AppSettings settings = test.state().settings->snapshot();
  settings.max_steps = 7;
  settings.workspace_roots = {"/srv/one", "/srv/two"};
  settings.fallback.chain = {{records::ProviderId::OpenAI, "gpt-5.4-mini"}};
  settings.budgets[0].hard_usd = 0.25;
  settings.approvals.per_tool["shell_exec"] = records::ToolRule::Deny;
  ASSERT_THAT(test.state().settings->persist(settings), tolvar::testing::IsOk());

  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  EXPECT_EQ(test.state().settings->snapshot(), settings);
  EXPECT_EQ(test.state().settings->policy()->copy(), settings.approvals);
  EXPECT_EQ(test.state().settings->budget_context()->copy().budgets, settings.budgets);
  EXPECT_EQ(test.state().settings->fallback()->copy().config, settings.fallback);
}

// bypass_all holds only until the next start; the stored row still says it until the next save.
TEST(AppStateOpen, AStoredBypassAllStartsAsAutoSafe) {
  TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  records::AppSettings settings = test.state().settings->snapshot();
  settings.approvals.global = records::GlobalMode::BypassAll;
  ASSERT_THAT(test.state().settings->persist(settings), tolvar::testing::IsOk());
  EXPECT_EQ(test.state().settings->policy()->copy().global, records::GlobalMode::BypassAll);

  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  EXPECT_EQ(test.state().settings->snapshot().approvals.global, records::GlobalMode::AutoSafe);
  EXPECT_EQ(test.state().settings->policy()->copy().global, records::GlobalMode::AutoSafe);
  RawDatabase raw(test.database());
  EXPECT_THAT(raw.value("SELECT json FROM settings WHERE key = 'app_settings'"),
              ::testing::HasSubstr(R"("global":"bypass_all")"));
}

TEST(AppStateOpen, StoredLearnedCapabilitiesAndCatalogAreLoaded) {
  TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  const records::LearnedCapsMap caps{{"openrouter:a/b", records::ModelCaps{.tools = false}}};
  ASSERT_THAT(test.state().store->save_setting(app::kLearnedCapsKey, caps), tolvar::testing::IsOk());
  const records::OpenRouterCache cache{.fetched_at = test.clock.utc().now(),
                                       .models = {records::ModelInfo{.id = "a/b", .name = "B"}}};
  ASSERT_THAT(test.state().store->save_price_catalog(cache), tolvar::testing::IsOk());

  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  EXPECT_EQ(test.state().settings->fallback()->copy().learned_caps, caps);
  EXPECT_EQ(test.state().prices->snapshot()->openrouter_fetched_at, cache.fetched_at);
}

// A row that no longer reads: the settings and the learned capabilities stop start-up with the store's
// text; the cached catalogue is only a cache, so start-up goes on without it.
TEST(AppStateOpen, DamagedRows) {
  struct Case {
    std::string_view name;
    std::string_view sql;
    std::string_view failure;  // empty: start-up succeeds
  };
  const Case cases[] = {
      {"settings", "UPDATE settings SET json = '{\"providers\":' WHERE key = 'app_settings'", "json: "},
      {"learned caps", "INSERT INTO settings (key, json) VALUES ('learned_caps', '[1]')", "json: "},
      {"catalog", "INSERT INTO price_catalog (key, json, fetched_at) VALUES ('openrouter', '{\"x\":1}', 'x')",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp test;
    ASSERT_THAT(test.open(), tolvar::testing::IsOk());
    ASSERT_THAT(test.state().settings->persist(test.state().settings->snapshot()), tolvar::testing::IsOk());
    test.close();
    RawDatabase(test.database()).query(c.sql);

    auto opened = test.open();
    if (c.failure.empty()) {
      ASSERT_THAT(opened, tolvar::testing::IsOk());
      EXPECT_EQ(test.state().prices->snapshot()->openrouter_fetched_at, std::nullopt);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_THAT(opened.error(), ::testing::StartsWith(std::string(c.failure)));
    }
  }
}

TEST(AppStateOpen, TheVaultIsUsedWithItsNotice) {
  TestApp test(TestApp::Keys::Vault);
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  EXPECT_EQ(test.state().keys.notice, "Keys are kept in the passphrase vault.");
  ASSERT_NE(test.state().keys.vault, nullptr);
  EXPECT_EQ(test.state().keys.backend.get(), test.state().keys.vault.get());
}

// The environment chooses the key store when start-up is given no other: the variable's presence,
// even empty, selects the vault in the data folder.
TEST(AppStateOpen, AnEmptyForceVaultVariableSelectsTheVault) {
  TestApp test;
  app::AppOptions options = test.options();
  options.open_secrets = nullptr;
  ASSERT_EQ(::setenv("TOLVAR_AGENT_FORCE_VAULT", "", 1), 0);
  auto state = app::AppState::open(std::move(options));
  ::unsetenv("TOLVAR_AGENT_FORCE_VAULT");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)->keys.notice, "Keys are kept in the passphrase vault.");
  EXPECT_NE((*state)->keys.vault, nullptr);
}

TEST(AppStateOpen, ApprovalRequestsAreAnnouncedToTheWindows) {
  TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  records::ApprovalRequest request;
  request.id = "req-1";
  request.tool = "fs_write";
  std::jthread run([&] {
    auto answer = test.state().broker->request_approval(request, {});
    EXPECT_TRUE(std::holds_alternative<records::approval_response::ApproveOnce>(answer));
  });
  ASSERT_TRUE(
      tolvar::testing::eventually([&] { return !test.handle->payloads("approval-requested").empty(); }));
  EXPECT_EQ(test.state().broker->pending_count(), 1u);
  EXPECT_THAT(test.handle->payloads("approval-requested"),
              ::testing::ElementsAre(tolvar::base::json::to_json(request)));
  EXPECT_TRUE(test.state().broker->resolve_approval("req-1", records::approval_response::ApproveOnce{}));
}

TEST(AppStateOpen, ActivityOnlyMovesForward) {
  TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  EXPECT_EQ(test.state().last_activity(), std::nullopt);
  test.clock.advance(5s);
  test.state().touch_activity();
  EXPECT_EQ(test.state().last_activity(), test.clock.monotonic().now());
}

// The end while another process holds the database locked (the program quit during a backup, say):
// what is still to be written, the writes of commands that wait for the store's writer and the stop's
// own row, waits for the lock one busy limit in all from the end's start, not one busy limit each, and
// the state goes with all of it failed ("database is locked") and nothing written.
TEST(AppStateClose, WithTheDatabaseLockedTheEndWaitsOneBusyLimitInAll) {
  TestApp test;
  ASSERT_THAT(test.open(), tolvar::testing::IsOk());
  RawDatabase other(test.database());
  other.query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");

  app::engage_estop(test.state(), "quit");
  struct Replies {
    std::mutex mutex;
    std::vector<app::CommandReply> replies;
  };
  auto replies = std::make_shared<Replies>();
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(
        app::dispatch_command(test.state(),
                              app::CommandCall{.name = "create_session",
                                               .args = tolvar::base::json::parse(R"({"title":"t"})").value()},
                              [replies](app::CommandReply reply) {
                                std::lock_guard lock(replies->mutex);
                                replies->replies.push_back(std::move(reply));
                              }));
  // One write waits for the lock, the others for the store's writer.
  ASSERT_TRUE(test.clock.wait_for_waiters(1));

  std::shared_ptr<tolvar::storage::LocalStore> store = test.state().store;
  auto closed = std::async(std::launch::async, [&] { test.close(); });
  ASSERT_TRUE(tolvar::testing::eventually([&] { return store->busy_waits_end().has_value(); }));
  EXPECT_EQ(*store->busy_waits_end(), test.clock.monotonic().now() + tolvar::storage::kBusyTimeout);
  test.clock.advance(tolvar::storage::kBusyTimeout);
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  EXPECT_EQ(replies->replies, std::vector<app::CommandReply>(
                                  3, app::CommandReply(std::unexpected("sqlite: database is locked"))));
  other.query("ROLLBACK");
  EXPECT_EQ(other.value("SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(other.value("SELECT COUNT(*) FROM audit_log"), "0");
}

}  // namespace
