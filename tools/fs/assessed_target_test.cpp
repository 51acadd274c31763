/*
 * Checks that an invocation goes ahead only when its path text resolves to the path that was
 * assessed, using a temporary tree as the workspace.
 */
#include "tools/fs/assessed_target.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"
#include "testing/matchers.h"

namespace {

using tolvar::testing::HasError;
using tolvar::testing::TempTree;
using tolvar::tools::AssessedTarget;
using tolvar::tools::fs::resolve_for_invoke;

TEST(ResolveForInvoke, HoldsTheInvocationToTheAssessedPath) {
  TempTree tree;
  tree.write("ws/a.txt", "a");
  const std::vector roots = {tree.at("ws")};

  // The text differs from the assessed path but resolves to it, so spelling alone does not cause a
  // refusal.
  auto same =
      resolve_for_invoke({.path = tree.at("ws/a.txt"), .outside_workspace = true}, roots, "sub/../a.txt");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->resolved.path, tree.at("ws/a.txt"));
  EXPECT_TRUE(same->resolved.inside);
  EXPECT_TRUE(same->assessed_outside);

  // The reverse: a.txt is a valid file inside the workspace, yet refused because b.txt was
  // assessed.
  EXPECT_THAT(resolve_for_invoke({.path = tree.at("ws/b.txt")}, roots, "a.txt"),
              HasError("`path` resolved to " + tree.at("ws/b.txt").native() +
                       " when the call was assessed but now resolves to " + tree.at("ws/a.txt").native() +
                       "; nothing was done"));
  // A default target has no path.
  EXPECT_THAT(resolve_for_invoke({}, roots, "a.txt"),
              HasError("`path` was not assessed before the call; nothing was done"));
}

}  // namespace
