/*
 * Checks the tables through the public functions, with the program's own commands and then with
 * names that must match nothing.
 */
#include "app/host/admission/permissions.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::app::host::command_allowed;
using tolvar::app::host::WindowLabel;

TEST(Permissions, TheMainWindowMayCallEveryCommandTheHudOnlyFour) {
  // Kept apart from the HUD's table, so a program command added or dropped there alone fails
  // below.
  const std::set<std::string_view> hud{"app_info", "emergency_stop", "pause_run", "resume_run"};
  auto commands = tolvar::app::host::program_commands();
  // Without the count, an empty list would pass the loop unchecked.
  EXPECT_EQ(commands.size(), 27u);
  for (std::string_view command : commands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(command_allowed(WindowLabel::Main, command));
    EXPECT_EQ(command_allowed(WindowLabel::Hud, command), hud.contains(command));
  }
}

TEST(Permissions, NamesOutsideTheProgramAreAllowedToNoWindow) {
  // "APP_INFO" and "app_info " would slip through a comparison that folds case or trims spaces.
  for (std::string_view name :
       {"", "events", "plugin:window|start_dragging", "APP_INFO", "app_info ", "register"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(command_allowed(WindowLabel::Main, name));
    EXPECT_FALSE(command_allowed(WindowLabel::Hud, name));
  }
  EXPECT_EQ(tolvar::app::host::acl_refusal("save_settings"), "Command save_settings not allowed by ACL");
}

}  // namespace
