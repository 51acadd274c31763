// The command names are written in three places that cannot share one list: the command table (app/),
// the windows' permissions (app/host/admission/, which sits below app/) and the front end's command
// wrapper (frontend/src/commands.ts). This test reads the wrapper from the source tree and holds the
// three to the same names in the same order, so a command added to one and forgotten in another fails
// here instead of answering "Command {} not found" or "not allowed by ACL" at run time.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_layer.h"
#include "app/host/admission/permissions.h"

namespace {

namespace fs = std::filesystem;

// The names the wrapper's `commands` object calls, in order: every `invoke("name"`, with or without
// type arguments (`invoke<…>("name"`). The phone's plugin commands go through a template string
// (`plugin:…|${command}`) and are left out by that.
std::vector<std::string> front_end_commands(std::string_view source) {
  constexpr std::string_view kCall = "invoke";
  std::vector<std::string> names;
  for (std::size_t at = source.find(kCall); at != std::string_view::npos; at = source.find(kCall, at + 1)) {
    std::size_t open = at + kCall.size();
    if (open < source.size() && source[open] == '<') {
      open = source.find(">(", open);
      if (open == std::string_view::npos || open > source.find('\n', at)) continue;
      ++open;
    }
    if (open + 1 >= source.size() || source[open] != '(' || source[open + 1] != '"') continue;
    const std::size_t begin = open + 2;
    const std::size_t end = source.find('"', begin);
    if (end == std::string_view::npos) break;
    names.emplace_back(source.substr(begin, end - begin));
  }
  return names;
}

TEST(CommandNames, TableWindowsAndFrontEndListTheSameCommandsInOrder) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TOLVAR_SOURCE_DIR is set by CTest";
  const fs::path wrapper = fs::path(root) / "frontend" / "src" / "commands.ts";
  std::ifstream in(wrapper, std::ios::binary);
  ASSERT_TRUE(in) << wrapper;
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  std::vector<std::string> table;
  for (const tolvar::app::CommandSpec& spec : tolvar::app::command_table())
    table.emplace_back(spec.name);
  std::vector<std::string> windows;
  for (std::string_view name : tolvar::app::host::program_commands())
    windows.emplace_back(name);

  ASSERT_FALSE(table.empty());
  EXPECT_EQ(windows, table) << "app/host/admission/permissions.cpp";
  EXPECT_EQ(front_end_commands(source), table) << wrapper;
}

// The reader itself: what counts as a command call in the wrapper's source, and what does not.
TEST(CommandNames, TheWrapperReaderTakesOnlyLiteralInvokeCalls) {
  const std::string_view source = R"ts(
import { channel, invoke } from "./host";
  appInfo: () => invoke<AppInfo>("app_info"),
  getSettings: () => invoke("get_settings", {}, records.appSettings),
  keyStatus: () => invoke<Record<ProviderId, KeyPresence>>("key_status"),
  vaultStatus: () => invoke<VaultState | null>("vault_status"),
      return await invoke<string>("send_message", { sessionId, text }),
const phone = <T>(command: string) =>
  invoke<T>(`plugin:tolvar-android|${command}`, args);
const other = <T>(command: string, reply: Guard<T>) => invoke(`plugin:${command}`, {}, reply);
  status: () => phone<PhoneStatus>("status"),
)ts";
  EXPECT_THAT(front_end_commands(source), ::testing::ElementsAre("app_info", "get_settings", "key_status",
                                                                 "vault_status", "send_message"));
}

}  // namespace
