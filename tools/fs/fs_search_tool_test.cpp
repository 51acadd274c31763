#include "tools/fs/fs_search_tool.h"

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/manual_clock.h"
#include "testing/fs_test_support.h"

namespace {

namespace rt = tolvar::base::runtime;
using tolvar::base::json::Value;
using tolvar::testing::args_of;
using tolvar::testing::assess_and_invoke;
using tolvar::testing::context_with_roots;
using tolvar::testing::DeepChain;
using tolvar::testing::in_child_with_descriptor_limit;
using tolvar::testing::TempPlace;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::tools::ToolOutput;
using tolvar::tools::fs::FileTool;

class FsSearchTest : public ::testing::Test {
 protected:
  ToolOutput search(const std::string& path, const std::string& regex, Value extra = Value::object()) {
    extra["path"] = path;
    extra["regex"] = regex;
    return assess_and_invoke(tool, extra, context);
  }
  std::string found(const std::string& path, const std::string& regex, Value extra = Value::object()) {
    return text_of(search(path, regex, std::move(extra)));
  }

  TempTree tree;
  tolvar::tools::ToolContext context = context_with_roots({tree.at("ws")});
  FileTool tool{tolvar::tools::fs::kFsSearch};
};

TEST_F(FsSearchTest, ReportsMatchingLinesInWalkOrder) {
  tree.write("ws/b.txt", "needle in b\nnothing\nneedle again\n");
  tree.write("ws/a/z.txt", "a needle\n");
  tree.write("ws/B.txt", "Needle\nneedle\n");
  tree.write("ws/.gitignore", "needle\n");
  tree.write("ws/.git/config", "needle\n");
  tree.write("ws/sub/node_modules/m.js", "needle\n");
  tree.write("ws/sub/target/t", "needle\n");
  tree.write("ws/sub/.venv/v", "needle\n");
  EXPECT_EQ(found("", "needle"),
            ".gitignore:1: needle\nB.txt:2: needle\na/z.txt:1: a needle\nb.txt:1: needle in b\nb.txt:3: "
            "needle again");
  const ToolOutput none = search("", "haystack");
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(text_of(none), "no matches");
  EXPECT_EQ(found("missing", ""), "no matches");
}

TEST_F(FsSearchTest, LinesAreMatchedWithoutTheirTerminators) {
  tree.write("ws/crlf.txt", "first end\r\nsecond end\r\nlone\rcr end");
  EXPECT_EQ(found("", "end$"), "crlf.txt:1: first end\ncrlf.txt:2: second end\ncrlf.txt:3: lone\rcr end");
  EXPECT_EQ(found("", "^second"), "crlf.txt:2: second end");
  tree.write("ws/bad.txt", "caf\xFF latte\n");
  EXPECT_EQ(found("bad.txt", "caf. latte"), "bad.txt:1: caf\xEF\xBF\xBD latte");
}

TEST_F(FsSearchTest, GlobIsANameSuffix) {
  for (const char* name : {"main.rs", "lib.rs", "main.rsx", "domain.rs", "sub/deep.rs"})
    tree.write(std::string("ws/") + name, "hit\n");
  struct Case {
    const char* glob;
    const char* text;
  };
  const Case cases[] = {
      {"*.rs", "domain.rs:1: hit\nlib.rs:1: hit\nmain.rs:1: hit\nsub/deep.rs:1: hit"},
      {"main.rs", "domain.rs:1: hit\nmain.rs:1: hit"},
      {"**", "domain.rs:1: hit\nlib.rs:1: hit\nmain.rs:1: hit\nmain.rsx:1: hit\nsub/deep.rs:1: hit"},
      {"sub/*.rs", "no matches"},
      {"*.r?", "no matches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    Value extra = Value::object();
    extra["glob"] = c.glob;
    EXPECT_EQ(found("", "hit", extra), c.text);
  }
}

TEST_F(FsSearchTest, AFilePathSearchesItsFolderForNamesEndingLikeIt) {
  tree.write("ws/dir/main.rs", "hit\n");
  tree.write("ws/dir/domain.rs", "hit\n");
  tree.write("ws/dir/other.txt", "hit\n");
  tree.write("ws/dir/sub/main.rs", "hit\n");
  EXPECT_EQ(found("dir/main.rs", "hit", args_of(R"({"glob":"*.txt"})")),
            "domain.rs:1: hit\nmain.rs:1: hit\nsub/main.rs:1: hit");
}

TEST_F(FsSearchTest, SkipsBigAndBinaryFiles) {
  std::string exact(1048576, 'x');
  exact.replace(0, 4, "hit\n");
  tree.write("ws/exact.txt", exact);
  tree.write("ws/over.txt", exact + "x");
  std::string binary = "hit\n" + std::string(200, 'y');
  binary[100] = '\0';
  tree.write("ws/binary.txt", binary);
  std::string late_nul = "hit\n" + std::string(9000, 'y');
  late_nul[8192] = '\0';
  tree.write("ws/late_nul.txt", late_nul);
  EXPECT_EQ(found("", "hit"), "exact.txt:1: hit\nlate_nul.txt:1: hit");
}

TEST_F(FsSearchTest, CutsLongLinesAndStopsAt500) {
  tree.write("ws/long.txt", "\xC3\xA9" + std::string(999, 'z') + "\n");
  EXPECT_EQ(found("long.txt", "z"), "long.txt:1: \xC3\xA9" + std::string(299, 'z'));

  std::string lines;
  for (int i = 0; i < 300; ++i)
    lines += "hit\n";
  tree.write("ws/many/1.txt", lines);
  tree.write("ws/many/2.txt", lines);
  tree.write("ws/many/3.txt", lines);
  const std::string text = found("many", "hit");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 499);
  EXPECT_TRUE(text.ends_with("\n2.txt:200: hit"));
}

TEST_F(FsSearchTest, ReadsThroughLinksOnlyIntoTheRootsOrTheSearchedFolder) {
  tree.write("ws/real/inside.txt", "hit inside\n");
  tree.write("outside/secret.txt", "hit secret\n");
  tree.write("outside/dir/deep.txt", "hit deep\n");
  tree.symlink("ws/links/to_inside", tree.at("ws/real/inside.txt"));
  tree.symlink("ws/links/to_outside", tree.at("outside/secret.txt"));
  tree.symlink("ws/links/to_outside_dir", tree.at("outside/dir"));
  tree.symlink("ws/links/dangling", tree.at("outside/missing.txt"));
  EXPECT_EQ(found("links", "hit"), "to_inside:1: hit inside");

  // A search the user allowed outside the roots may follow links within the folder it searches.
  tree.symlink("outside/to_secret", "secret.txt");
  tree.symlink("outside/to_inside", tree.at("ws/real/inside.txt"));
  tree.symlink("outside/to_elsewhere", tree.at("elsewhere.txt"));
  tree.write("elsewhere.txt", "hit elsewhere\n");
  EXPECT_EQ(
      found("../outside", "hit"),
      "dir/deep.txt:1: hit deep\nsecret.txt:1: hit secret\nto_inside:1: hit inside\nto_secret:1: hit secret");
}

TEST_F(FsSearchTest, NeverReadsPipes) {
  tree.write("ws/a.txt", "hit\n");
  tree.fifo("ws/pipe");
  tree.symlink("ws/pipe_link", tree.at("ws/pipe"));
  EXPECT_EQ(found("", "hit"), "a.txt:1: hit");
}

TEST_F(FsSearchTest, AStoppedTokenEndsTheWalk) {
  tree.write("ws/a.txt", "hit\n");
  std::stop_source stop;
  stop.request_stop();
  const Value args = args_of(R"({"path":"","regex":"hit"})");
  const auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  const ToolOutput output = tool.invoke(args, preview->target, context, stop.get_token());
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(text_of(output), "no matches");
}

// A model can make a tree far deeper than any project's with one write. The walk goes 100 levels down
// (the entries of the searched folder are level 1), without a descriptor or a stack frame per level, and
// says what it left out.
TEST_F(FsSearchTest, AVeryDeepTreeIsSearchedToABoundedDepth) {
  const TempTree memory(TempPlace::Memory);
  const DeepChain chain(memory.root(), 20000, "f.txt", "needle\n", 10);
  // A folder's subtree comes before the files beside it ("d" < "f.txt"): the deepest match first.
  std::string expected;
  for (int level = 90; level >= 10; level -= 10) {
    std::string line;
    for (int i = 0; i < level; ++i)
      line += "d/";
    expected += line + "f.txt:1: needle\n";
  }
  expected += "[not searched: 1 folder(s) nested deeper than 100 levels]";
  const Value args = args_of(R"({"path":"","regex":"needle"})");
  EXPECT_EQ(text_of(assess_and_invoke(tool, args, context_with_roots({memory.root()}))), expected);
}

// The walk holds a few folders open, not one per level, so a process short of descriptors still searches
// a deep tree whole; one with none to spare says what it could not open instead of leaving it out
// silently.
TEST_F(FsSearchTest, TheWalkNeedsAFewDescriptorsAndSaysWhatItCouldNotOpen) {
  tree.mkdir("ws/deep");
  const DeepChain chain(tree.at("ws/deep"), 90, "f.txt", "needle\n", 1);
  const Value args = args_of(R"({"path":"deep","regex":"needle"})");
  const auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  auto search = [&] { return text_of(tool.invoke(args, preview->target, context, {})); };

  const std::string whole = search();
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 89) << whole.substr(0, 300);
  EXPECT_FALSE(whole.contains("[not searched"));
  // 0 to 3 are taken (3 by the child's pipe): 16 leaves 12 for the search.
  EXPECT_EQ(in_child_with_descriptor_limit(16, search), whole);

  const std::string starved = in_child_with_descriptor_limit(6, search);
  const std::size_t note = starved.find("[not searched: ");
  ASSERT_NE(note, std::string::npos) << starved;
  EXPECT_TRUE(starved.ends_with(" folder(s) or file(s) that could not be opened (too many open files)]"))
      << starved;
  EXPECT_TRUE(whole.starts_with(starved.substr(0, note - 1)) || starved.starts_with("no matches\n"))
      << starved;
}

// "(a|aa)+$" at every position of a megabyte of "aaa…a!" takes the engine minutes, each position well
// within its match limit. When the call's time limit passes (on a manual clock here), the run stops
// waiting and drops the job, which stops its token: the search ends then, in the middle of the file,
// instead of holding a pool thread for minutes while later calls queue up.
TEST_F(FsSearchTest, TheTimeLimitReachesIntoTheMatchingOfAFile) {
  std::string slow;
  while (slow.size() < 1000000)
    slow += std::string(26, 'a') + "!";
  const auto file = tree.write("ws/slow.txt", slow);
  const Value args = args_of(R"({"path":"slow.txt","regex":"(a|aa)+$"})");
  const auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  // Tells when the search has read the file and closed it: from then on it is matching.
  tolvar::tools::fs::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), file.c_str(), IN_CLOSE_NOWRITE), 0);

  rt::ManualClock clock;
  std::promise<std::string> ended;
  rt::BlockingPool pool;
  std::jthread time_keeper([&] {
    pollfd ready{watch.get(), POLLIN, 0};
    // Bounded only so that a broken search fails the test instead of hanging it.
    if (::poll(&ready, 1, 60'000) != 1) return;
    if (!clock.wait_for_waiters(1)) return;
    clock.advance(std::chrono::seconds(121));
  });
  {
    auto job = pool.submit([&](std::stop_token token) {
      ended.set_value(text_of(tool.invoke(args, preview->target, context, std::move(token))));
    });
    auto waited = job.wait_until(clock.monotonic(), clock.monotonic().now() + std::chrono::seconds(120), {});
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), rt::WaitError::TimedOut);
  }  // the job is dropped, as a run drops a call past its time limit
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the search went on";
  EXPECT_EQ(result.get(), "no matches");
}

TEST_F(FsSearchTest, InvalidPatterns) {
  tree.write("ws/a.txt", "hit\n");
  const ToolOutput unbalanced = search("", "(hit");
  EXPECT_TRUE(unbalanced.is_error);
  EXPECT_EQ(text_of(unbalanced), "invalid regex: missing closing parenthesis at offset 4");
  // PCRE2 as built here caps compiled patterns at 64 KiB, below the 1 MiB limit the search sets, so a
  // pattern too large fails with the engine's own text.
  const ToolOutput huge = search("", "(?:abcdefgh){8000}");
  EXPECT_TRUE(huge.is_error);
  EXPECT_EQ(text_of(huge), "invalid regex: regular expression is too large at offset 18");
}

TEST_F(FsSearchTest, Preview) {
  auto preview = tool.assess(args_of(R"({"path":"src","regex":"fn \\w+","glob":"*.rs"})"), context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->summary, "Search " + tree.at("ws/src").native() + " for /fn \\w+/");
  EXPECT_EQ(preview->assessment.grant_key, tree.at("ws/src").native());
  EXPECT_FALSE(preview->assessment.outside_workspace);
  EXPECT_EQ(tool.assess(args_of(R"({"path":"src"})"), context)->summary,
            "Search " + tree.at("ws/src").native() + " for //");
}

}  // namespace
