/*
 * Checks the choice of the data folder, its creation and the two together. The choice is tested
 * with plain values; the other tests work on real folders inside a temporary one and read back
 * their modes.
 */
#include "storage/data_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/file_mode.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
using tolvar::testing::TempFolder;

namespace {

using tolvar::testing::mode_of;

TEST(DataFolder, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::optional<std::filesystem::path> folder;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/com.ostrel.tolvaragent"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.ostrel.tolvaragent"},
      {"", "/home/u", "/home/u/.local/share/com.ostrel.tolvaragent"},
      // A relative XDG_DATA_HOME is invalid and ignored.
      {"relative/data", "/home/u", "/home/u/.local/share/com.ostrel.tolvaragent"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing case by its XDG value, with an unset one shown apart from an empty one.
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    EXPECT_EQ(storage::data_folder_path(c.xdg, c.home), c.folder);
  }
}

TEST(DataFolder, IsCreatedPrivateAndExistingFoldersAreLeftAlone) {
  TempFolder temp;
  // The mode is set explicitly afterwards because the umask decides what create_directory gives;
  // 0755 differs from 0700, so a changed mode would show.
  std::filesystem::create_directory(temp.path() / "shared");
  ::chmod((temp.path() / "shared").c_str(), 0755);
  // Two levels are missing here, so the mode of the one in between is checked as well as the last.
  auto folder = temp.path() / "shared" / "new" / "com.ostrel.tolvaragent";
  ASSERT_TRUE(storage::create_private_folders(folder));
  EXPECT_EQ(mode_of(temp.path() / "shared"), 0755u);
  EXPECT_EQ(mode_of(temp.path() / "shared" / "new"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // A second call finds everything in place and must still succeed.
  EXPECT_TRUE(storage::create_private_folders(folder));

  // The temporary stream closes at the end of the statement, leaving a regular file where a parent
  // folder is needed.
  std::ofstream(temp.path() / "file") << "x";
  auto blocked = storage::create_private_folders(temp.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "cannot create " + (temp.path() / "file" / "sub").string() + ": Not a directory");
}

TEST(DataFolder, ResolvesFromTheEnvironment) {
  TempFolder temp;
  // Copied into a string, since setenv may invalidate the pointer getenv gave.
  std::string old_xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
  auto folder = storage::resolve_data_folder();
  // The variable is put back before the assertions, because a failing ASSERT returns at once and
  // would leave the changed value to later tests.
  if (old_xdg.empty())
    unsetenv("XDG_DATA_HOME");
  else
    setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, temp.path() / "com.ostrel.tolvaragent");
  EXPECT_EQ(mode_of(*folder), 0700u);
}

}  // namespace
