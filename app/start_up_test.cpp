/*
 * Runs start-up on a fresh test application for each row and compares what the hotkey backend was
 * asked to do with what the application then reports. The hotkey goes through the stored settings,
 * as start_services reads it from there and takes no argument for it. Rows differ in the text and
 * in whether another program already holds it.
 */
#include "app/start_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_services.h"
#include "app/session_commands.h"
#include "app/settings_service.h"
#include "testing/app_fixture.h"
#include "testing/matchers.h"

namespace {

using ::testing::ElementsAre;
using tolvar::testing::IsOk;
using tolvar::testing::TestApp;
namespace app = tolvar::app;

// The stored hotkey is registered; one that cannot be (malformed, or held by another program) leaves
// the application without a hotkey, and why, and start-up goes on. The key-information refresh runs
// either way.
TEST(StartServices, RegistersTheHotkeyAndStartsTheRefresh) {
  struct Case {
    std::string_view name;
    std::string hotkey;
    bool held_elsewhere;
    std::optional<std::string> registered;
    std::optional<std::string> error;
    std::vector<std::string> requests;
  };
  // For "Ctrl+" only "unregister all" is expected, because the text is refused before any register
  // request is made; a taken shortcut is refused in answer to such a request, so both entries
  // appear.
  const Case cases[] = {
      {"default",
       "Ctrl+Alt+Shift+X",
       false,
       "Ctrl+Alt+Shift+X",
       std::nullopt,
       {"unregister all", "register Ctrl+Alt+Shift+X"}},
      {"malformed",
       "Ctrl+",
       false,
       std::nullopt,
       "invalid shortcut `Ctrl+`: empty part in `Ctrl+`",
       {"unregister all"}},
      {"taken",
       "Ctrl+Alt+Shift+X",
       true,
       std::nullopt,
       "held by another program",
       {"unregister all", "register Ctrl+Alt+Shift+X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp test;
    ASSERT_THAT(test.open(), IsOk());
    tolvar::records::AppSettings settings = test.state().settings->snapshot();
    settings.estop_hotkey = c.hotkey;
    ASSERT_THAT(test.state().settings->persist(settings), IsOk());
    // Must come before start_services, which makes its one registration attempt during the call.
    if (c.held_elsewhere) test.handle->hold_elsewhere(c.hotkey);

    app::start_services(test.state());
    EXPECT_EQ(test.handle->requests(), c.requests);
    EXPECT_EQ(app::app_info(app::app_info_sources(test.state())).estop_hotkey, c.registered);
    // app_info is checked for the registered text alone; this reply also carries the reason for a
    // failure.
    auto reply =
        app::computer_info(test.state().blocking_pool(), test.state().desktop->backend, test.state().hotkey);
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(reply->estop_hotkey, c.registered);
    EXPECT_EQ(reply->estop_hotkey_error, c.error);
    EXPECT_THAT(test.state().tasks().running(), ElementsAre("key-info refresh"));
  }
}

}  // namespace
