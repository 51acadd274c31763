// The command bodies over a whole state: sessions, settings, information, run control, keys and vault,
// models, usage and connections.

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_services.h"
#include "app/estop.h"
#include "app/key_commands.h"
#include "app/model_commands.h"
#include "app/run_control_commands.h"
#include "app/session_commands.h"
#include "app/settings_service.h"
#include "records/approval.h"
#include "records/approval_response.h"
#include "testing/app_fixture.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"
#include "testing/scoped_env.h"
#include "testing/test_database.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace records = tolvar::records;
namespace secrets = tolvar::secrets;
namespace wire = tolvar::testing;
using records::ProviderId;

// Fixture for the command bodies: it opens an application state for the test and calls the bodies
// directly with services taken from that state. Opening the TestApp a second time plays a restart,
// so tests ask state() anew instead of keeping a reference across it.
class Commands : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can use state() without
  // checking that it opened.
  void SetUp() override { ASSERT_THAT(test.open(), IsOk()); }
  app::AppState& state() { return test.state(); }

  // Besides the state it carries the fakes the tests steer and inspect: clock, secrets, desktop
  // and the hotkey handle.
  TestApp test;
};

// --- sessions and settings ---------------------------------------------------------------------------

TEST_F(Commands, SessionTitlesAreTrimmedAndBlankOnesAreNewChat) {
  struct Case {
    std::string_view title;
    std::string_view stored;
  };
  // The blank title mixes a tab and a newline with a no-break space and an em space, so trimming
  // must know Unicode spaces and not just ASCII ones. The two spaces inside "a  b" stay, since
  // only the ends are trimmed.
  for (const Case& c : {Case{"", "New chat"}, Case{" \t\u00a0\u2003\n", "New chat"},
                        Case{"  Plans  ", "Plans"}, Case{"a  b", "a  b"}}) {
    SCOPED_TRACE(c.title);
    EXPECT_THAT(app::create_session(*state().store, c.title),
                IsOkAndHolds(::testing::Field(&records::SessionSummary::title, std::string(c.stored))));
  }
  auto sessions = app::list_sessions(*state().store);
  ASSERT_THAT(sessions, IsOk());
  // Four creations make four sessions, although two of them share the title "New chat": titles
  // need not be unique.
  EXPECT_EQ(sessions->size(), 4u);
  EXPECT_THAT(app::delete_session(*state().session_messages, state().runs, (*sessions)[0].id), IsOk());
  EXPECT_THAT(app::list_sessions(*state().store), IsOkAndHolds(::testing::SizeIs(3)));
  // An unknown id is answered with an empty JSON array, not with an error.
  EXPECT_THAT(app::load_session(*state().store, "no such session"), IsOkAndHolds(std::string("[]")));
}

// The cases run in order on one state, and each starts from the settings and the hotkey that the
// one before left behind. A text that cannot be parsed refuses the whole save, while a shortcut
// that parses but cannot be registered is reported as an error with the settings stored all the
// same.
TEST_F(Commands, SavingSettingsChecksRegistersAChangedHotkeyAndStoresTheRest) {
  struct Case {
    std::string_view name;
    std::string hotkey;
    std::optional<std::uint32_t> max_steps;  // the saved max_steps; none: the save is refused
    std::string error;
    std::vector<std::string> requests;
  };
  // Makes the fake refuse this one shortcut, which the "taken hotkey" case needs in order to fail
  // at registration and not at parsing.
  test.handle->hold_elsewhere("Ctrl+Alt+T");
  // The error texts quote the hotkey as typed, with its leading space, while the request for "
  // Ctrl+Alt+K " shows the trimmed text. An unchanged hotkey makes no requests at all; a changed
  // one first drops the earlier registration and then asks for the new.
  const Case cases[] = {
      {"unchanged hotkey", "Ctrl+Alt+Shift+X", 11, "", {}},
      {"bad hotkey",
       " Ctrl+Oops+X",
       std::nullopt,
       "invalid shortcut ` Ctrl+Oops+X`: `Oops` is not a modifier",
       {}},
      {"empty hotkey", "", std::nullopt, "invalid shortcut ``: empty shortcut", {}},
      {"repeated modifier",
       "Ctrl+Ctrl+X",
       std::nullopt,
       "invalid shortcut `Ctrl+Ctrl+X`: modifier `Ctrl` given twice",
       {}},
      {"new hotkey", " Ctrl+Alt+K ", 12, "", {"unregister all", "register Ctrl+Alt+K"}},
      {"taken hotkey",
       "Ctrl+Alt+T",
       13,
       "could not register Ctrl+Alt+T: held by another program",
       {"unregister all", "register Ctrl+Alt+T"}},
      // The text now equals the stored one, so nothing is registered again.
      {"same taken hotkey", "Ctrl+Alt+T", 14, "", {}},
  };
  // Carries the last stored value from case to case, because a refused save must leave what the
  // previous successful one wrote.
  std::uint32_t expected_steps = state().settings->snapshot().max_steps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the case before, so requests() below lists this case's alone. The
    // shortcut held elsewhere stays held, or "taken hotkey" could not fail.
    test.handle->clear();
    records::AppSettings settings = state().settings->snapshot();
    settings.estop_hotkey = c.hotkey;
    // A case that must be refused tries to save 99, a value no case expects, so a save that stored
    // part of the settings would show up in the check of max_steps.
    settings.max_steps = c.max_steps.value_or(99);
    auto saved = app::save_settings(*state().settings, state().hotkey, settings);
    if (c.error.empty())
      EXPECT_THAT(saved, IsOk());
    else
      EXPECT_THAT(saved, HasError(c.error));
    // This depends on max_steps and not on the error: "taken hotkey" reports an error and still
    // moves the expectation from 12 to 13, while "bad hotkey" leaves it at 11.
    if (c.max_steps) expected_steps = *c.max_steps;
    EXPECT_EQ(state().settings->snapshot().max_steps, expected_steps);
    EXPECT_EQ(test.handle->requests(), c.requests);
  }
  EXPECT_EQ(app::app_info(app::app_info_sources(state())).estop_hotkey,
            std::nullopt);  // the failed registration left none
  // The status holds the bare reason, without the "could not register" prefix of the command's
  // error. It also outlasts the last case, whose save registered nothing and so had no new outcome
  // to record.
  EXPECT_EQ(state().hotkey.status().error, "held by another program");
  // A registration that works leaves no failure to tell.
  records::AppSettings free = state().settings->snapshot();
  free.estop_hotkey = "Ctrl+Alt+F";
  ASSERT_THAT(app::save_settings(*state().settings, state().hotkey, free), IsOk());
  EXPECT_EQ(state().hotkey.status().registered, "Ctrl+Alt+F");
  EXPECT_EQ(state().hotkey.status().error, std::nullopt);
  // A text that is no shortcut takes the earlier one away too: none is shown as registered.
  EXPECT_FALSE(state().hotkey.register_text("Ctrl+Alt+"));
  // Calling register_text directly leaves the settings out of it: the stored text is still
  // Ctrl+Alt+F, yet nothing is registered.
  EXPECT_EQ(state().hotkey.status().registered, std::nullopt);
  EXPECT_NE(state().hotkey.status().error, std::nullopt);
}

// Every value the settings page lets a user type is stored; only a budget the checks cannot compare is
// refused, and then nothing is.
TEST_F(Commands, SavingStoresWhatDecodesAndRefusesOnlyWhatCannotWork) {
  // Starts from a full snapshot so that the comparisons below cover the whole settings, not just
  // the fields changed here.
  records::AppSettings settings = state().settings->snapshot();
  settings.max_steps = 0;
  settings.budgets[0].hard_usd = 0;  // disabled
  settings.budgets[1].hard_usd = 0;  // enabled: every call stops, as the user asked
  // A soft limit above 100 percent is accepted as typed and is not clamped; the whole-object
  // comparison below would show a clamped value.
  settings.budgets[2].soft_pct = 150;
  settings.computer.settle_ms = 600'000;
  settings.providers[ProviderId::OpenAI].base_url = "http://models.example/v1";
  ASSERT_THAT(app::save_settings(*state().settings, state().hotkey, settings), IsOk());
  EXPECT_EQ(state().settings->snapshot(), settings);
  ASSERT_THAT(test.open(), IsOk());  // a restart reads them back
  EXPECT_EQ(state().settings->snapshot(), settings);

  // The max_steps of 7 is valid by itself. It is there to show that one bad budget refuses the
  // whole save, since the snapshot afterwards must still equal the earlier settings with max_steps
  // 0.
  records::AppSettings refused = settings;
  refused.max_steps = 7;
  // Zero was accepted for two budgets above, so the bound is inclusive and -5 falls below it. The
  // error names the entry by its index from zero.
  refused.budgets[4].hard_usd = -5;
  EXPECT_THAT(app::save_settings(*state().settings, state().hotkey, refused),
              HasError("budgets[4].hard_usd must be an amount of 0 USD or more"));
  EXPECT_EQ(state().settings->snapshot(), settings);
}

// --- information -------------------------------------------------------------------------------------

TEST_F(Commands, AppInfoDescribesTheApplication) {
  // Read before anything has been fetched, latched or saved. The in-memory key store has neither a
  // warning nor a vault state, so both are null here; the vault test below covers the other side.
  records::AppInfo info = app::app_info(app::app_info_sources(state()));
  EXPECT_EQ(info.version, "0.1.0");
  EXPECT_EQ(info.data_dir, state().data_dir.string());
  EXPECT_EQ(info.secrets_backend, "memory");
  EXPECT_EQ(info.secrets_warning, std::nullopt);
  EXPECT_FALSE(info.price_table_as_of.empty());
  EXPECT_EQ(info.openrouter_models_fetched_at, std::nullopt);
  EXPECT_FALSE(info.estop_latched);
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.vault_state, std::nullopt);
  EXPECT_TRUE(info.computer_available);

  // The info takes its hotkey from the registration and not from the settings, so the test saves a
  // changed text: that is what makes save_settings register it.
  ASSERT_THAT(app::save_settings(*state().settings, state().hotkey,
                                 [&] {
                                   records::AppSettings s = state().settings->snapshot();
                                   s.estop_hotkey = "Ctrl+Alt+E";
                                   return s;
                                 }()),
              IsOk());
  // The info is a copy made at the time of the call, so it has to be asked for again after the
  // latch is set.
  app::engage_estop(state(), "button");
  info = app::app_info(app::app_info_sources(state()));
  EXPECT_EQ(info.estop_hotkey, "Ctrl+Alt+E");
  EXPECT_TRUE(info.estop_latched);
}

// Failing to list monitors does not fail the command. The reply stays a success with the backend's
// details, and the reason travels in its error field beside an empty monitor list.
TEST_F(Commands, ComputerInfoReportsAMonitorFailureInItsReply) {
  test.desktop->set_monitors(std::unexpected("cannot list monitors: no display"));
  auto reply = app::computer_info(state().blocking_pool(), state().desktop->backend, state().hotkey);
  ASSERT_THAT(reply, IsOk());
  EXPECT_TRUE(reply->available);
  EXPECT_EQ(reply->info->backend, "X11: recording fake");
  EXPECT_THAT(reply->monitors, ::testing::IsEmpty());
  EXPECT_EQ(reply->error, "cannot list monitors: no display");
}

// --- run control -------------------------------------------------------------------------------------

TEST_F(Commands, RunControlActsOnRegisteredRunsOnly) {
  std::stop_source token;
  tolvar::tools::PauseGate gate;
  // The entry works on this very gate, so what the commands do to the run can be read from
  // gate.pause_reason() below.
  state().runs.add("run-1", "s1", token, gate);

  // An id that is not registered is answered with false rather than an error, as a run may end
  // just before the user acts on it.
  EXPECT_FALSE(app::stop_run(app::run_control_services(state()), "run-2"));
  EXPECT_FALSE(app::pause_run(app::run_control_services(state()), "run-2"));
  EXPECT_THAT(app::resume_run(app::run_control_services(state()), "run-2"), IsOkAndHolds(false));

  // A reason already held (the takeover guard's) stays.
  gate.replace_pause_reason("The user moved the mouse");
  // True means that the run was found, not that the reason changed: the text already held is kept.
  EXPECT_TRUE(app::pause_run(app::run_control_services(state()), "run-1"));
  EXPECT_EQ(gate.pause_reason(), "The user moved the mouse");
  // Resuming clears whatever reason is held, also one that pause_run did not set.
  EXPECT_THAT(app::resume_run(app::run_control_services(state()), "run-1"), IsOkAndHolds(true));
  EXPECT_EQ(gate.pause_reason(), std::nullopt);
  EXPECT_TRUE(app::pause_run(app::run_control_services(state()), "run-1"));
  // A second pause is harmless and still answers true, with the same reason.
  EXPECT_TRUE(app::pause_run(app::run_control_services(state()), "run-1"));
  EXPECT_EQ(gate.pause_reason(), "Paused by the user");

  app::engage_estop(state(), "button");
  EXPECT_THAT(app::resume_run(app::run_control_services(state()), "run-1"),
              HasError("Emergency stop is active. Click Resume in the main window first."));
  // The latch is checked before the run is looked up: the unknown id gets the emergency stop error
  // here, while "run-2" above got false with the latch open.
  EXPECT_THAT(app::resume_run(app::run_control_services(state()), "unknown"),
              HasError("Emergency stop is active. Click Resume in the main window first."));
  // The refused resume has not touched the gate; the pause from before the emergency stop is still
  // in place.
  EXPECT_EQ(gate.pause_reason(), "Paused by the user");
  app::resume_estop(state());
  // With the latch released the same call succeeds. It lifts the pause but cannot take back the
  // stop, because a stop request on a std::stop_source is final.
  EXPECT_THAT(app::resume_run(app::run_control_services(state()), "run-1"), IsOkAndHolds(true));
  EXPECT_EQ(gate.pause_reason(), std::nullopt);

  EXPECT_TRUE(token.stop_requested());  // by the emergency stop
  EXPECT_TRUE(app::stop_run(app::run_control_services(state()), "run-1"));
  EXPECT_TRUE(
      app::stop_run(app::run_control_services(state()), "run-1"));  // until the run task removes its entry
}

TEST_F(Commands, AnApprovalTakesOneAnswer) {
  records::ApprovalRequest request;
  request.id = "req-7";
  // This forbids a grant for the whole session, so the ApproveSession given below has to reach the
  // run as ApproveOnce.
  request.session_grant_allowed = false;
  // Declared before the thread that writes to it. A jthread joins when destroyed, and locals go in
  // reverse order, so the answer outlives the writer.
  records::ApprovalResponse answer;
  // request_approval blocks until somebody answers, so it needs a thread of its own while the test
  // plays the user.
  std::jthread run([&] { answer = state().broker->request_approval(request, {}); });
  // The answer is matched to a pending request by id, so the test waits until the other thread has
  // registered it; an earlier response would find nothing to answer.
  ASSERT_TRUE(tolvar::testing::eventually([&] { return state().broker->pending_count() == 1; }));
  EXPECT_TRUE(app::respond_approval(app::run_control_services(state()), "req-7",
                                    records::approval_response::ApproveSession{}));
  // The first answer used up the request, so the second finds none pending and cannot overrule it.
  EXPECT_FALSE(app::respond_approval(app::run_control_services(state()), "req-7",
                                     records::approval_response::ApproveOnce{}));
  // The join orders the thread's write to answer before the read below.
  run.join();
  EXPECT_EQ(answer, records::ApprovalResponse(records::approval_response::ApproveOnce{}));  // narrowed
}

// --- keys and the vault ------------------------------------------------------------------------------

TEST_F(Commands, KeysAreStoredTrimmedAndOnlyTheirLastFourCharactersComeBack) {
  // The surrounding blanks and the newline are cut before the key is stored and before its last
  // four characters are taken, so the hint is "1234" and not "34 \n".
  EXPECT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenAI,
                               secrets::SecretString(" sk-abcdefgh1234 \n")),
              IsOkAndHolds(records::KeyPresence{true, "1234"}));
  EXPECT_EQ(test.secrets->stored("provider:openai"), "sk-abcdefgh1234");
  // Four of these five characters would give the key nearly away, so the presence is true but
  // carries no hint.
  EXPECT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::Gemini, secrets::SecretString("short")),
      IsOkAndHolds(records::KeyPresence{true, std::nullopt}));
  // This text is blank after trimming, so it is refused before the store is written, as the
  // missing entry below confirms.
  EXPECT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::Anthropic, secrets::SecretString(" \t\n ")),
      HasError("empty key"));
  EXPECT_EQ(test.secrets->stored("provider:anthropic"), std::nullopt);

  auto status = app::key_status(app::key_services(state()));
  ASSERT_THAT(status, IsOk());
  // Copied into a vector so that ElementsAre checks the order as well as the content. Providers
  // without a key are listed too, with an empty presence.
  std::vector<std::pair<ProviderId, records::KeyPresence>> listed(status->begin(), status->end());
  EXPECT_THAT(listed, ElementsAre(std::pair(ProviderId::OpenRouter, records::KeyPresence{}),
                                  std::pair(ProviderId::OpenAI, records::KeyPresence{true, "1234"}),
                                  std::pair(ProviderId::Anthropic, records::KeyPresence{}),
                                  std::pair(ProviderId::Gemini, records::KeyPresence{true, std::nullopt}),
                                  std::pair(ProviderId::Ollama, records::KeyPresence{})));

  EXPECT_THAT(app::delete_api_key(app::key_services(state()), ProviderId::OpenAI), IsOk());
  // Deleting a key that is already gone succeeds, so a repeated delete is no error.
  EXPECT_THAT(app::delete_api_key(app::key_services(state()), ProviderId::OpenAI), IsOk());
  EXPECT_EQ(test.secrets->stored("provider:openai"), std::nullopt);
}

TEST_F(Commands, KeyStoreFailuresAreReportedAsTheirText) {
  test.secrets->set_locked(true);
  const std::string locked = "secret backend unavailable: the key vault is locked: enter its passphrase";
  EXPECT_THAT(app::key_status(app::key_services(state())), HasError(locked));
  EXPECT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenAI, secrets::SecretString("sk-1")),
              HasError(locked));
  EXPECT_THAT(app::delete_api_key(app::key_services(state()), ProviderId::OpenAI), HasError(locked));
  // The lock is lifted first so that the write failure is what set_api_key meets. The two kinds
  // differ in their prefix: "unavailable" for a locked store and "error" for a failed write.
  test.secrets->set_locked(false);
  test.secrets->fail_writes("disk full");
  EXPECT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenAI, secrets::SecretString("sk-1")),
              HasError("secret backend error: disk full"));
}

// A new or removed key is a new start for its provider: cool-downs earned with the old key go, those of
// other providers stay.
TEST_F(Commands, ChangingAKeyForgetsThatProvidersCoolDowns) {
  auto cool_down = [&] {
    // The fake clock is not advanced in this test, so the cool-downs cannot run out by themselves
    // and an entry that is missing later was removed by a command.
    const auto until = test.clock.monotonic().now() + 60s;
    state().settings->fallback()->with_lock([&](tolvar::fallback::FallbackState& fallback) {
      // Both maps are replaced as a whole, so each call restores the same four entries whatever
      // the command before it removed. The keys of the model map start with the provider's name,
      // which ties a model to its provider.
      fallback.provider_cooldowns = {{ProviderId::OpenAI, until}, {ProviderId::Gemini, until}};
      fallback.model_cooldowns = {{"openai:gpt-5.4-mini", {until, 2}}, {"gemini:gemini-3-flash", {until, 1}}};
    });
  };
  auto remaining = [&] {
    // Works on a copy, so the lock is not held while the names are gathered. Providers come first
    // and models after them, the order the expectations below rely on.
    const tolvar::fallback::FallbackState fallback = state().settings->fallback()->copy();
    std::vector<std::string> keys;
    for (const auto& [provider, until] : fallback.provider_cooldowns)
      keys.emplace_back(records::provider_id_text(provider));
    for (const auto& [key, cooldown] : fallback.model_cooldowns)
      keys.push_back(key);
    return keys;
  };
  cool_down();
  ASSERT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::OpenAI, secrets::SecretString("sk-new-key-1")),
      IsOk());
  EXPECT_THAT(remaining(), ElementsAre("gemini", "gemini:gemini-3-flash"));
  cool_down();
  // No Gemini key was stored in this test, yet the delete succeeds and still clears that
  // provider's cool-downs.
  ASSERT_THAT(app::delete_api_key(app::key_services(state()), ProviderId::Gemini), IsOk());
  EXPECT_THAT(remaining(), ElementsAre("openai", "openai:gpt-5.4-mini"));
  cool_down();
  test.secrets->fail_writes("disk full");
  ASSERT_FALSE(app::delete_api_key(app::key_services(state()), ProviderId::OpenAI));
  // Two provider entries and two model entries: a delete that failed must leave the cool-downs as
  // they were.
  EXPECT_EQ(remaining().size(), 4u);  // nothing changed with the key
}

// Walks the vault through its states in order: New, Unlocked once a passphrase is chosen, Locked
// after a restart, and Unlocked again. It opens its own TestApp because the fixture's uses the
// in-memory key store.
TEST(VaultCommands, TheVaultIsCreatedUnlockedAndReportedByItsState) {
  TestApp test(TestApp::Keys::Vault);
  ASSERT_THAT(test.open(), IsOk());
  // Refers to the state of this first opening; after the restart below the test goes through
  // test.state() instead.
  app::AppState& state = test.state();
  EXPECT_EQ(app::vault_status(app::key_services(state)), records::VaultState::New);
  EXPECT_EQ(app::app_info(app::app_info_sources(state)).vault_state, records::VaultState::New);
  EXPECT_EQ(app::app_info(app::app_info_sources(state)).secrets_warning,
            "Keys are kept in the passphrase vault.");
  // Before the vault exists there is no key in it, and the user is asked to choose a passphrase, not to
  // enter one.
  auto none = app::key_status(app::key_services(state));
  // A vault that does not exist yet reads as holding no keys, so the status succeeds here, whereas
  // a locked one fails.
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->at(ProviderId::OpenAI), records::KeyPresence{});
  EXPECT_THAT(
      app::set_api_key(app::key_services(state), ProviderId::OpenAI, secrets::SecretString("sk-12345678")),
      HasError("secret backend unavailable: there is no key vault yet: choose a passphrase to create it"));
  // With no vault there is nothing to remove, so the delete succeeds, and it does not create the
  // vault as a side effect.
  EXPECT_THAT(app::delete_api_key(app::key_services(state), ProviderId::OpenAI), IsOk());
  EXPECT_EQ(app::vault_status(app::key_services(state)), records::VaultState::New);

  // With no vault yet, unlocking creates it and makes this passphrase the one that later openings
  // must give.
  EXPECT_THAT(app::unlock_vault(app::key_services(state), secrets::SecretString("correct horse")),
              IsOkAndHolds(records::VaultState::Unlocked));
  EXPECT_THAT(
      app::set_api_key(app::key_services(state), ProviderId::OpenAI, secrets::SecretString("sk-12345678")),
      IsOkAndHolds(records::KeyPresence{true, "5678"}));

  // After a restart the file exists and is locked until the passphrase is given again.
  ASSERT_THAT(test.open(), IsOk());
  EXPECT_EQ(app::vault_status(app::key_services(test.state())), records::VaultState::Locked);
  const std::string locked = "secret backend unavailable: the key vault is locked: enter its passphrase";
  EXPECT_THAT(app::key_status(app::key_services(test.state())), HasError(locked));
  EXPECT_THAT(app::set_api_key(app::key_services(test.state()), ProviderId::OpenAI,
                               secrets::SecretString("sk-12345678")),
              HasError(locked));
  EXPECT_THAT(app::unlock_vault(app::key_services(test.state()), secrets::SecretString("wrong horse")),
              HasError("secret backend error: wrong passphrase (or the vault file was modified)"));
  // A failed attempt leaves the vault locked and still usable: the right passphrase works directly
  // afterwards.
  EXPECT_EQ(app::vault_status(app::key_services(test.state())), records::VaultState::Locked);
  EXPECT_THAT(app::unlock_vault(app::key_services(test.state()), secrets::SecretString("correct horse")),
              IsOkAndHolds(records::VaultState::Unlocked));
  auto status = app::key_status(app::key_services(test.state()));
  ASSERT_THAT(status, IsOk());
  // The key set before the restart is back with the same hint, so it was kept in the vault file
  // and not just in memory.
  EXPECT_EQ(status->at(ProviderId::OpenAI), (records::KeyPresence{true, "5678"}));
}

// --- models, usage and connections -------------------------------------------------------------------

class ProviderCommands : public Commands {
 protected:
  // The base class opens the application state first; serve() needs both that and the server
  // started here.
  void SetUp() override {
    Commands::SetUp();
    auto started = tolvar::testing::LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  // Points `provider` at the loopback server and enables it.
  void serve(ProviderId provider, std::string path) {
    // Edits a snapshot, so other providers keep their settings, while the entry of this provider
    // is replaced as a whole. It persists directly and not through save_settings, which leaves the
    // hotkey out of these tests.
    records::AppSettings settings = state().settings->snapshot();
    settings.providers[provider] = records::ProviderSettings{.enabled = true, .base_url = server->url(path)};
    ASSERT_THAT(state().settings->persist(settings), IsOk());
  }

  // Gives out the queued replies in the order they were enqueued and records the requests that
  // arrive, so a test queues a reply before the call that consumes it.
  std::unique_ptr<tolvar::testing::LoopbackServer> server;
};

TEST_F(ProviderCommands, TestConnectionCountsTheModelsOrNamesTheFailure) {
  serve(ProviderId::OpenAI, "/v1");
  EXPECT_THAT(app::test_connection(app::model_services(state()), ProviderId::OpenAI),
              HasError("provider disabled or no key stored"));
  // The missing key is noticed before any request is made.
  EXPECT_TRUE(server->requests().empty());

  ASSERT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::OpenAI, secrets::SecretString("sk-test-0001")),
      IsOk());
  // Both replies are queued up front: the first call takes the model list and counts 2, the second
  // takes the 401.
  server->enqueue(wire::models_reply({R"({"id":"gpt-a"})", R"({"id":"gpt-b"})"}));
  server->enqueue(wire::openai_error_reply(401, "Invalid API key"));
  EXPECT_THAT(app::test_connection(app::model_services(state()), ProviderId::OpenAI), IsOkAndHolds(2u));
  auto refused = app::test_connection(app::model_services(state()), ProviderId::OpenAI);
  // The error starts with the kind of failure and carries the server's own message after it.
  EXPECT_THAT(refused, HasError(::testing::StartsWith("Auth: ")));
  EXPECT_THAT(refused, HasError(::testing::HasSubstr("Invalid API key")));
  ASSERT_EQ(server->requests().size(), 2u);
  // The listing path is appended to the base URL, so "/v1" becomes "/v1/models".
  EXPECT_EQ(server->requests()[0].target, "/v1/models");
  EXPECT_EQ(server->requests()[0].header("authorization"), "Bearer sk-test-0001");
}

TEST_F(ProviderCommands, OllamaIsTestedWithoutAKey) {
  serve(ProviderId::Ollama, "/v1");
  server->enqueue(wire::models_reply({R"({"id":"llama"})"}));
  EXPECT_THAT(app::test_connection(app::model_services(state()), ProviderId::Ollama), IsOkAndHolds(1u));
  EXPECT_EQ(server->requests()[0].header("authorization"), std::nullopt);
}

// A key goes over plain http only to this machine. A hosted provider elsewhere is not contacted, and
// the test says why; Ollama is reached without its key, and a refusal of its server says why the key
// was not sent. The loopback server stands in for the other machine as the proxy every request to it
// passes.
TEST_F(ProviderCommands, AKeyIsNotSentOverPlainHttpToAnotherMachine) {
  // Set for this scope only. It must be in place before the first request, or the calls would try
  // to reach the example hosts themselves.
  const tolvar::testing::ScopedEnv proxy("http_proxy", server->url("/"));
  records::AppSettings settings = state().settings->snapshot();
  settings.providers[ProviderId::OpenAI] = {.enabled = true, .base_url = "http://models.example/v1"};
  settings.providers[ProviderId::Ollama] = {.enabled = true, .base_url = "http://ollama.example:11434/v1"};
  ASSERT_THAT(state().settings->persist(settings), IsOk());
  ASSERT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::OpenAI, secrets::SecretString("sk-openai-1")),
      IsOk());
  // Ollama works without a key, but one has to be stored here for there to be a key to withhold.
  ASSERT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::Ollama, secrets::SecretString("ollama-key-1")),
      IsOk());

  EXPECT_THAT(
      app::test_connection(app::model_services(state()), ProviderId::OpenAI),
      HasError("provider openai cannot be used: the openai key would travel unencrypted over plain "
               "http to http://models.example/v1; use an https address, or http only to this machine"));
  // The hosted provider was refused before any connection, so even the proxy saw nothing.
  EXPECT_TRUE(server->requests().empty());

  // The refusal comes first and the model list second, matching the two Ollama calls below.
  server->enqueue(wire::openai_error_reply(401, "key required"));
  server->enqueue(wire::models_reply({R"({"id":"llama"})"}));
  EXPECT_THAT(
      app::test_connection(app::model_services(state()), ProviderId::Ollama),
      HasError(::testing::AllOf(
          ::testing::StartsWith("Auth: "),
          ::testing::EndsWith(" (the stored key was not sent: the ollama key would travel unencrypted "
                              "over plain http to http://ollama.example:11434/v1; use an https address, "
                              "or http only to this machine)"))));
  // A server that wants no key answers as usual.
  EXPECT_THAT(app::test_connection(app::model_services(state()), ProviderId::Ollama), IsOkAndHolds(1u));
  // Both requests belong to Ollama; the OpenAI test added none.
  ASSERT_EQ(server->requests().size(), 2u);
  for (const auto& request : server->requests()) {
    // A plain http request through a proxy names the full URL in its request line, so the target
    // shows which machine was meant although the loopback server received it.
    EXPECT_EQ(request.target, "http://ollama.example:11434/v1/models");
    EXPECT_EQ(request.header("authorization"), std::nullopt);
  }
}

// A locked vault keeps every stored key from the providers, and the test says so; Ollama goes on
// without one.
TEST_F(ProviderCommands, ALockedVaultIsNamedAsTheReason) {
  serve(ProviderId::OpenAI, "/v1");
  // The path differs from the one given to OpenAI, so the recorded target tells which of the two
  // providers sent the request.
  serve(ProviderId::Ollama, "/ollama/v1");
  ASSERT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::OpenAI, secrets::SecretString("sk-openai-1")),
      IsOk());
  // Locked after the key was stored, since a locked store refuses writes too.
  test.secrets->set_locked(true);
  EXPECT_THAT(app::test_connection(app::model_services(state()), ProviderId::OpenAI),
              HasError("provider openai cannot be used while the key vault is locked: unlock it in Settings, "
                       "under \"Encrypted key file\""));
  // No OpenRouter key was stored in this test, yet the lock is the reason given: while the store
  // is locked, nobody can tell whether a key exists.
  EXPECT_THAT(app::refresh_openrouter_models(app::model_services(state())),
              HasError("provider openrouter cannot be used while the key vault is locked: unlock it in "
                       "Settings, under \"Encrypted key file\""));
  server->enqueue(wire::models_reply({R"({"id":"llama"})"}));
  EXPECT_THAT(app::test_connection(app::model_services(state()), ProviderId::Ollama), IsOkAndHolds(1u));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, "/ollama/v1/models");

  // Unlocked first, so that the failed read is reported and not the lock. The provider's message
  // then wraps the store's own error text.
  test.secrets->set_locked(false);
  test.secrets->fail_reads("the keyring did not answer");
  EXPECT_THAT(app::test_connection(app::model_services(state()), ProviderId::OpenAI),
              HasError("provider openai cannot be used: its key cannot be read: secret backend error: the "
                       "keyring did not answer"));
}

// Goes through a refresh without a key, one the server fails and one that succeeds, and then
// checks that the stored catalogue survives a restart.
TEST_F(ProviderCommands, RefreshingTheCatalogStoresItAndPricesFromIt) {
  serve(ProviderId::OpenRouter, "/api/v1");
  EXPECT_THAT(app::refresh_openrouter_models(app::model_services(state())),
              HasError("OpenRouter is disabled or has no key"));
  ASSERT_THAT(
      app::set_api_key(app::key_services(state()), ProviderId::OpenRouter, secrets::SecretString("sk-or-1")),
      IsOk());

  server->enqueue(wire::openai_error_reply(500, "catalog unavailable"));
  EXPECT_THAT(app::refresh_openrouter_models(app::model_services(state())),
              HasError(::testing::HasSubstr("catalog unavailable")));
  // A failed refresh leaves the fetch time empty, so the information does not claim a catalogue
  // that was never received.
  EXPECT_EQ(app::app_info(app::app_info_sources(state())).openrouter_models_fetched_at, std::nullopt);

  // The fake clock starts at midnight UTC on 1 January 2025, so 90 minutes later the fetch time
  // below reads 01:30.
  test.clock.advance(90min);
  // The second model has neither a context length nor prices, and it still counts toward the 2
  // models reported.
  server->enqueue(wire::models_reply(
      {R"({"id":"vendor/model-a","name":"A","context_length":8192,"pricing":{"prompt":"0.000001","completion":"0.000002"}})",
       R"({"id":"vendor/model-b","name":"B"})"}));
  EXPECT_THAT(app::refresh_openrouter_models(app::model_services(state())), IsOkAndHolds(2u));
  EXPECT_EQ(app::app_info(app::app_info_sources(state())).openrouter_models_fetched_at,
            "2025-01-01T01:30:00+00:00");
  const auto listings = app::list_models(app::model_services(state()));
  EXPECT_TRUE(std::ranges::any_of(
      listings, [](const records::ModelListing& l) { return l.model == "vendor/model-a"; }));

  // The next start prices from the stored catalogue.
  ASSERT_THAT(test.open(), IsOk());
  // Nothing is queued on the server for this start, so the fetch time comes from the store and not
  // from a new request.
  EXPECT_EQ(app::app_info(app::app_info_sources(test.state())).openrouter_models_fetched_at,
            "2025-01-01T01:30:00+00:00");
}

TEST_F(Commands, DailyCostsCoverTheAskedDaysWithinBounds) {
  // One call a day at noon UTC for 401 days; "now" is the noon of the last.
  const auto first_noon = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + 12h;
  // Day 0 is 1 January 2025. Day 365 is 1 January 2026, and 35 days more make day 400 the 5
  // February 2026 expected below.
  for (int day = 0; day <= 400; ++day) {
    tolvar::storage::UsageEvent event{
        .id = fmt::format("usage-{}", day),
        .ts = first_noon + std::chrono::days(day),
        .session_id = "s",
        .run_id = "r",
        .provider = ProviderId::OpenAI,
        .model_requested = "m",
        .model_actual = "m",
        .usage = {.cost_usd = 0.5, .cost_source = records::CostSource::Computed}};
    ASSERT_THAT(state().store->insert_usage_event(event), IsOk());
  }
  // The clock starts at midnight, so the extra 12 hours bring it to the very moment of the last
  // call.
  test.clock.advance(std::chrono::days(400) + 12h);
  struct Case {
    std::uint32_t days;
    std::size_t listed;
  };
  // The days asked for reach back from today, and today is listed as well: 30 gives days 370 to
  // 400, which are 31 entries. Zero is treated as 1 and gives 2; 1000 is cut to 366 and gives 367.
  for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{30, 31}, Case{366, 367}, Case{1000, 367}}) {
    SCOPED_TRACE(c.days);
    auto costs = app::daily_costs(app::model_services(state()), c.days);
    ASSERT_THAT(costs, IsOk());
    EXPECT_EQ(costs->size(), c.listed);
    // A wrong size above does not end the test, and back() on an empty vector is undefined, hence
    // the check.
    if (!costs->empty()) {
      // The list runs from oldest to newest, so the last entry is today's, with its single call of
      // 0.5 USD.
      EXPECT_EQ(costs->back(), (records::DailyCost{"2026-02-05", 0.5, 1}));
    }
  }
}

}  // namespace
