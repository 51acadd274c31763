#include "tools/fs/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"

namespace {

using tolvar::testing::DeepChain;
using tolvar::testing::TempTree;
using tolvar::tools::fs::kWalkOpenFolders;
using tolvar::tools::fs::UniqueFd;
using tolvar::tools::fs::WalkEntry;
using tolvar::tools::fs::WalkSkips;
using tolvar::tools::fs::WalkStep;

// The descriptors this process holds right now.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 0;
  while (const dirent* entry = ::readdir(listing))
    count += entry->d_name[0] != '.';
  ::closedir(listing);
  return count - 1;  // the listing's own
}

UniqueFd open_start(const TempTree& tree, std::string_view relative) {
  return UniqueFd(::open(tree.at(relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Deeper than the folders it keeps open, the walk comes back up through "..": every entry is still met,
// in order, and the descriptors stay few.
TEST(WalkTree, ComesBackUpThroughDotDotWithFewDescriptors) {
  TempTree tree;
  tree.mkdir("t");
  const DeepChain chain(tree.at("t"), 40, "f", "", 1);
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  std::vector<std::string> seen;
  const WalkSkips skips = tolvar::tools::fs::walk_tree(open_start(tree, "t"), [&](const WalkEntry& at) {
    most = std::max(most, open_descriptors() - before);
    seen.push_back(at.raw_prefix + at.entry.name);
    return WalkStep::Enter;
  });
  EXPECT_EQ(skips, WalkSkips{});
  EXPECT_LE(most, kWalkOpenFolders);
  // Level by level down ("d" before "f"), then the files on the way back up.
  ASSERT_EQ(seen.size(), 80u);
  std::string prefix;
  for (int level = 0; level < 40; ++level) {
    EXPECT_EQ(seen[level], prefix + "d");
    EXPECT_EQ(seen[79 - level], prefix + "d/f");
    prefix += "d/";
  }
}

// The walk is deep below "a" (long closed) when the folder it went down through is moved from "a" into
// "b". Coming back up through ".." now leads into "b", not "a": the walk stops there and says so, rather
// than go on in a folder it never meant to enter.
TEST(WalkTree, StopsWhenTheWayBackLeadsElsewhere) {
  TempTree tree;
  tree.write("t/a/zz_after", "");
  tree.write("t/b/zz_other", "");
  const DeepChain chain(tree.at("t/a"), 20, "f", "", 100);
  std::vector<std::string> seen;
  bool moved = false;
  const WalkSkips skips = tolvar::tools::fs::walk_tree(open_start(tree, "t"), [&](const WalkEntry& at) {
    seen.push_back(at.raw_prefix + at.entry.name);
    if (at.depth == 20 && !moved) moved = ::rename(tree.at("t/a/d").c_str(), tree.at("t/b/d").c_str()) == 0;
    return WalkStep::Enter;
  });
  ASSERT_TRUE(moved);
  EXPECT_TRUE(skips.tree_changed);
  EXPECT_EQ(seen.size(), 21u);  // "a", then the chain down to where it was moved
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("a/zz_after")));
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("b/zz_other")));
  EXPECT_EQ(tolvar::tools::fs::walk_skip_notes(skips, "searched"),
            "\n[stopped early: the folder tree changed during the walk]");
}

TEST(WalkTree, NotesSayWhatWasLeftOut) {
  struct Case {
    WalkSkips skips;
    const char* notes;
  };
  const Case cases[] = {
      {{}, ""},
      {{.too_deep = 2}, "\n[not listed: 2 folder(s) nested deeper than 100 levels]"},
      {{.no_descriptor = 1},
       "\n[not listed: 1 folder(s) or file(s) that could not be opened (too many open files)]"},
      {{.too_deep = 1, .no_descriptor = 3, .tree_changed = true},
       "\n[not listed: 1 folder(s) nested deeper than 100 levels]"
       "\n[not listed: 3 folder(s) or file(s) that could not be opened (too many open files)]"
       "\n[stopped early: the folder tree changed during the walk]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes);
    EXPECT_EQ(tolvar::tools::fs::walk_skip_notes(c.skips, "listed"), c.notes);
  }
}

}  // namespace
