#include "tools/fs/fs_write_tool.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "testing/fs_test_support.h"
#include "tools/fs/fs_edit_tool.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tolvar::base::runtime;
using tolvar::base::json::Value;
using tolvar::records::approval_detail::Diff;
using tolvar::testing::args_of;
using tolvar::testing::assess_and_invoke;
using tolvar::testing::context_with_roots;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::tools::ToolOutput;
using tolvar::tools::ToolPreview;
using tolvar::tools::fs::FileTool;
using tolvar::tools::fs::kFsWrite;

Value write_args(const std::string& path, const std::string& content, const char* mode = nullptr) {
  Value args = Value::object();
  args["path"] = path;
  args["content"] = content;
  if (mode) args["mode"] = mode;
  return args;
}

const Diff& diff_of(const ToolPreview& preview) {
  return std::get<Diff>(preview.detail);
}

// Limits the size of the files the process writes to `bytes` while it lives: a write beyond it fails
// with EFBIG, as one on a full disk fails with ENOSPC, instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_before);
    m_signal = ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limited { bytes, m_before.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_before);
    ::signal(SIGXFSZ, m_signal);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit m_before {};
  sighandler_t m_signal = SIG_DFL;
};

class FsWriteTest : public ::testing::Test {
 protected:
  ToolPreview preview(const Value& args) {
    auto got = tool.assess(args, context);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    return got ? *got : ToolPreview{};
  }
  // Invokes the call with the target of `seen`, as a run does after that preview.
  ToolOutput invoke(const Value& args, const ToolPreview& seen) {
    return tool.invoke(args, seen.target, context, {});
  }
  // Assesses and invokes the call, as a run does.
  ToolOutput run(const Value& args) { return assess_and_invoke(tool, args, context); }
  std::string ws(const std::string& relative) const { return tree.at("ws/" + relative).native(); }

  TempTree tree;
  tolvar::tools::ToolContext context = context_with_roots({tree.at("ws")});
  // A clock that stands still: a preview's diff never runs out of time, however slow the machine.
  rt::ManualClock clock;
  FileTool tool{kFsWrite, clock.monotonic()};
};

TEST_F(FsWriteTest, CreatesAFileAndItsFolders) {
  const Value args = write_args("new/deep/f.txt", "h\xC3\xA9llo\n");
  const ToolPreview seen = preview(args);
  EXPECT_EQ(seen.summary, "Create " + ws("new/deep/f.txt"));
  EXPECT_TRUE(diff_of(seen).new_file);
  EXPECT_EQ(diff_of(seen).path, ws("new/deep/f.txt"));
  EXPECT_EQ(diff_of(seen).diff, "--- " + ws("new/deep/f.txt") + "\n+++ " + ws("new/deep/f.txt") +
                                    "\n@@ -0,0 +1 @@\n+h\xC3\xA9llo\n");
  EXPECT_EQ(seen.assessment.grant_key, ws("new/deep") + "/");
  EXPECT_FALSE(seen.assessment.outside_workspace);
  EXPECT_EQ(seen.assessment.hard_guard, std::nullopt);

  const ToolOutput output = invoke(args, seen);
  EXPECT_FALSE(output.is_error);
  // Bytes, not characters; without `mode` the mode is "create".
  EXPECT_EQ(text_of(output), "wrote 7 bytes to " + ws("new/deep/f.txt") + " (create)");
  EXPECT_EQ(tree.read("ws/new/deep/f.txt"), "h\xC3\xA9llo\n");
}

TEST_F(FsWriteTest, CreateNeverReplacesAnything) {
  tree.write("ws/f.txt", "old\n");
  tree.mkdir("ws/dir");
  const Value args = write_args("f.txt", "new\n", "create");
  // The preview does not foresee the refusal.
  const ToolPreview seen = preview(args);
  EXPECT_EQ(seen.summary, "Modify " + ws("f.txt"));
  EXPECT_FALSE(diff_of(seen).new_file);
  EXPECT_THAT(diff_of(seen).diff, ::testing::EndsWith("@@ -1 +1 @@\n-old\n+new\n"));
  EXPECT_EQ(text_of(invoke(args, seen)), ws("f.txt") + " already exists (use mode overwrite or append)");
  EXPECT_EQ(tree.read("ws/f.txt"), "old\n");
  EXPECT_EQ(text_of(run(write_args("dir", "x"))),
            ws("dir") + " already exists (use mode overwrite or append)");
}

// The file appears after the preview said "Create": the exclusive create still refuses it.
TEST_F(FsWriteTest, CreateRefusesAFileThatAppearedAfterThePreview) {
  const Value args = write_args("late.txt", "mine");
  const ToolPreview seen = preview(args);
  EXPECT_EQ(seen.summary, "Create " + ws("late.txt"));
  tree.write("ws/late.txt", "theirs");
  const ToolOutput output = invoke(args, seen);
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text_of(output), ws("late.txt") + " already exists (use mode overwrite or append)");
  EXPECT_EQ(tree.read("ws/late.txt"), "theirs");
}

TEST_F(FsWriteTest, OverwriteAndAppend) {
  tree.write("ws/f.txt", "one\ntwo");
  const Value append = write_args("f.txt", "three\n", "append");
  const ToolPreview appended = preview(append);
  EXPECT_EQ(appended.summary, "Modify " + ws("f.txt"));
  // The old last line, without its line break, shows as removed and added again with the content.
  EXPECT_THAT(diff_of(appended).diff,
              ::testing::EndsWith("@@ -1,2 +1,2 @@\n one\n-two\n\\ No newline at end of file\n+twothree\n"));
  EXPECT_EQ(text_of(invoke(append, appended)), "wrote 6 bytes to " + ws("f.txt") + " (append)");
  EXPECT_EQ(tree.read("ws/f.txt"), "one\ntwothree\n");

  EXPECT_EQ(text_of(run(write_args("f.txt", "", "overwrite"))),
            "wrote 0 bytes to " + ws("f.txt") + " (overwrite)");
  EXPECT_EQ(tree.read("ws/f.txt"), "");

  const Value append_new = write_args("g.txt", "x\n", "append");
  const ToolPreview created = preview(append_new);
  EXPECT_TRUE(diff_of(created).new_file);
  EXPECT_FALSE(invoke(append_new, created).is_error);
  EXPECT_EQ(tree.read("ws/g.txt"), "x\n");
}

TEST_F(FsWriteTest, FailuresAndUnknownModes) {
  tree.mkdir("ws/dir");
  tree.write("ws/file", "x");
  struct Case {
    Value args;
    std::string text;
  };
  const Case cases[] = {
      {write_args("dir", "x", "overwrite"), ws("dir") + ": Is a directory (os error 21)"},
      {write_args("dir", "x", "append"), ws("dir") + ": Is a directory (os error 21)"},
      {write_args("file/below.txt", "x", "create"), ws("file") + ": Not a directory (os error 20)"},
      {write_args("made/f.txt", "x", "Overwrite"), "unknown mode `Overwrite`"},
      {args_of(R"({"content":"x"})"), "missing `path`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ToolOutput output = run(c.args);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), c.text);
  }
  // The folders are made before the mode is looked at, and stay.
  EXPECT_TRUE(tree.exists("ws/made"));
  EXPECT_FALSE(tree.exists("ws/made/f.txt"));
  EXPECT_EQ(tool.assess(args_of(R"({"path":1})"), context).error(), "missing `path`");
}

// A write refused for want of room (here the file-size limit, which refuses before any room is taken)
// changes nothing: no file it made is left, and a file that stood there keeps what it held. The full
// disks of ext4, ext2 and tmpfs, where room is taken before the refusal, are full_disk_write_test.py's.
TEST_F(FsWriteTest, AFailedWriteLeavesNoFileItMadeAndKeepsTheOldContent) {
  struct Case {
    std::string path;
    const char* mode;
    bool stays;
  };
  const Case cases[] = {{"new.txt", "create", false},
                        {"deep/new.txt", "overwrite", false},
                        {"new.txt", "append", false},
                        {"before.txt", "overwrite", true},
                        {"before.txt", "append", true}};
  const std::string content(4096, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.path));
    tree.write("ws/before.txt", "old");
    const ToolPreview seen = preview(write_args(c.path, content, c.mode));
    ToolOutput output;
    {
      const FileSizeLimit limit(16);
      output = invoke(write_args(c.path, content, c.mode), seen);
    }
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), ws(c.path) + ": File too large (os error 27)");
    EXPECT_EQ(tree.exists("ws/" + c.path), c.stays);
    if (c.stays) {
      EXPECT_EQ(tree.read("ws/" + c.path), "old");
    }
  }
}

TEST_F(FsWriteTest, WritesOnlyRegularFiles) {
  tree.fifo("ws/pipe");
  // No mode waits for a reader of the pipe.
  EXPECT_EQ(text_of(run(write_args("pipe", "x", "overwrite"))), ws("pipe") + ": not a regular file");
  EXPECT_EQ(text_of(run(write_args("pipe", "x", "append"))),
            ws("pipe") + ": No such device or address (os error 6)");
  EXPECT_EQ(text_of(run(write_args("pipe", "x", "create"))),
            ws("pipe") + " already exists (use mode overwrite or append)");
}

TEST_F(FsWriteTest, WritesOutsideTheRootsCarryTheHardGuard) {
  const ToolPreview seen = preview(write_args("../elsewhere/f.txt", "x"));
  EXPECT_TRUE(seen.assessment.outside_workspace);
  EXPECT_EQ(seen.assessment.hard_guard,
            "write outside the workspace roots: " + tree.at("elsewhere/f.txt").native());
  EXPECT_EQ(seen.assessment.grant_key, tree.at("elsewhere").native() + "/");
}

// A link inside the root whose target is missing would make a create land outside: the preview names
// where it would land, and that is outside.
TEST_F(FsWriteTest, ADanglingLinkIsAssessedWhereItLeads) {
  tree.mkdir("outside");
  tree.symlink("ws/trap.txt", tree.at("outside/planted.txt"));
  const ToolPreview seen = preview(write_args("trap.txt", "x"));
  EXPECT_TRUE(seen.assessment.outside_workspace);
  EXPECT_EQ(seen.assessment.hard_guard,
            "write outside the workspace roots: " + tree.at("outside/planted.txt").native());
  EXPECT_EQ(seen.summary, "Create " + tree.at("outside/planted.txt").native());
}

// A link planted after the preview, where the preview saw nothing, is not written through.
TEST_F(FsWriteTest, ALinkPlantedAfterThePreviewIsRefused) {
  tree.mkdir("outside");
  for (const char* mode : {"create", "overwrite", "append"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string("planted-") + mode;
    const Value args = write_args(name, "x", mode);
    const ToolPreview seen = preview(args);
    EXPECT_FALSE(seen.assessment.outside_workspace);
    tree.symlink("ws/" + name, tree.at("outside/" + name));
    const ToolOutput output = invoke(args, seen);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), "`path` resolved to " + ws(name) +
                                   " when the call was assessed but now resolves to " +
                                   tree.at("outside/" + name).native() + "; nothing was done");
    EXPECT_FALSE(tree.exists("outside/" + name));
  }
}

TEST_F(FsWriteTest, PreviewsOfFilesThatAreNotUtf8OrTooLarge) {
  tree.write("ws/latin1.txt", "caf\xE9\n");
  const ToolPreview latin1 = preview(write_args("latin1.txt", "x", "append"));
  EXPECT_EQ(latin1.summary, "Modify " + ws("latin1.txt"));
  EXPECT_FALSE(diff_of(latin1).new_file);
  EXPECT_EQ(diff_of(latin1).diff, "(no preview: the current file is not UTF-8 text)");
  EXPECT_FALSE(invoke(write_args("latin1.txt", "x", "append"), latin1).is_error);
  EXPECT_EQ(tree.read("ws/latin1.txt"), "caf\xE9\nx");

  const fs::path big = tree.write("ws/big.log", "start\n");
  ASSERT_EQ(::truncate(big.c_str(), (off_t{8} << 20) + 1), 0);
  const ToolPreview large = preview(write_args("big.log", "x", "overwrite"));
  EXPECT_EQ(large.summary, "Modify " + ws("big.log"));
  EXPECT_FALSE(diff_of(large).new_file);
  EXPECT_EQ(diff_of(large).diff, "(no preview: the file is larger than 8 MiB)");

  // Exactly 8 MiB is still shown.
  std::string lines;
  for (int i = 0; i < 8; ++i)
    lines += std::string((1 << 20) - 1, static_cast<char>('a' + i)) + "\n";
  tree.write("ws/big.log", lines);
  const std::string diff = diff_of(preview(write_args("big.log", "end\n", "append"))).diff;
  EXPECT_NE(diff.find("\n@@ -6,3 +6,4 @@\n"), std::string::npos);
  EXPECT_TRUE(diff.ends_with("h\n+end\n"));
}

// The diff's memory grows with the number of lines (a few hundred bytes each): past about a million in
// both texts together the preview shows a note instead. 8 MiB of line feeds would take gigabytes.
TEST_F(FsWriteTest, APreviewOfTooManyLinesIsLeftOut) {
  tree.write("ws/lines.txt", std::string(std::size_t{1} << 19, '\n'));
  const std::string shown = diff_of(preview(write_args("lines.txt", "x", "append"))).diff;
  EXPECT_TRUE(shown.ends_with(" \n \n \n+x\n\\ No newline at end of file\n")) << shown.substr(0, 200);
  EXPECT_EQ(diff_of(preview(write_args("lines.txt", "\n", "append"))).diff,
            "(no preview: the change is too large to show)");
  tree.write("ws/lines.txt", std::string(std::size_t{8} << 20, '\n'));
  EXPECT_EQ(diff_of(preview(write_args("lines.txt", "", "overwrite"))).diff,
            "(no preview: the change is too large to show)");
}

// A file with a second name may be an outside file linked into the workspace. Reading it is fine, but
// both writing tools ask about a write to it as about one outside the roots; and a file that gains a
// second name after an assessment that saw one is left alone.
TEST_F(FsWriteTest, AFileWithASecondNameIsWrittenOnlyAsOneOutside) {
  struct Case {
    const char* name;
    const tolvar::tools::Tool& tool;
    const char* args;
    const char* after;  // the outside file once the approved write is done
  };
  FileTool edit{tolvar::tools::fs::kFsEdit, clock.monotonic()};
  tree.mkdir("ws");
  const Case cases[] = {
      {"overwrite", tool, R"({"path":"shared.txt","content":"mine\n","mode":"overwrite"})", "mine\n"},
      {"append", tool, R"({"path":"shared.txt","content":"+\n","mode":"append"})", "secret\n+\n"},
      {"edit", edit, R"({"path":"shared.txt","old":"secret","new":"public"})", "public\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value args = args_of(c.args);
    tree.write("outside/shared.txt", "secret\n");
    ::unlink(tree.at("ws/shared.txt").c_str());
    ASSERT_EQ(::link(tree.at("outside/shared.txt").c_str(), tree.at("ws/shared.txt").c_str()), 0);
    auto linked = c.tool.assess(args, context);
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_TRUE(linked->assessment.outside_workspace);
    EXPECT_EQ(linked->assessment.hard_guard,
              "write to a file with 2 hard links, which may lie outside the "
              "workspace roots: " +
                  ws("shared.txt"));
    // Asked about and approved as a write outside: it goes ahead.
    EXPECT_FALSE(c.tool.invoke(args, linked->target, context, {}).is_error);
    EXPECT_EQ(tree.read("outside/shared.txt"), c.after);

    // One name when assessed, two when invoked: nothing is written.
    tree.write("outside/shared.txt", "secret\n");
    ::unlink(tree.at("ws/shared.txt").c_str());
    tree.write("ws/shared.txt", "secret\n");
    auto single = c.tool.assess(args, context);
    ASSERT_TRUE(single.has_value()) << single.error();
    EXPECT_FALSE(single->assessment.outside_workspace);
    EXPECT_EQ(single->assessment.hard_guard, std::nullopt);
    ::unlink(tree.at("ws/shared.txt").c_str());
    ASSERT_EQ(::link(tree.at("outside/shared.txt").c_str(), tree.at("ws/shared.txt").c_str()), 0);
    const ToolOutput refused = c.tool.invoke(args, single->target, context, {});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(text_of(refused),
              ws("shared.txt") +
                  ": the file has 2 hard links and may lie outside the workspace roots; nothing "
                  "was written");
    EXPECT_EQ(tree.read("outside/shared.txt"), "secret\n");
  }
}

// A clock that moves a second on with every reading: any diff that looks at it runs out of time.
class RacingClock final : public rt::MonotonicClock {
 public:
  rt::MonoTime now() const override { return rt::MonoTime(std::chrono::seconds(++m_readings)); }
  std::expected<void, rt::WaitError> wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&,
                                                std::stop_token, rt::MonoTime,
                                                const std::function<bool()>&) override {
    return std::unexpected(rt::WaitError::TimedOut);
  }

 private:
  mutable std::atomic<long> m_readings{0};
};

TEST_F(FsWriteTest, APreviewDiffThatTakesTooLongIsLeftOut) {
  RacingClock clock;
  FileTool slow(kFsWrite, clock);
  tree.write("ws/f.txt", "a\nb\nc\n");
  auto seen = slow.assess(write_args("f.txt", "a\nB\nc\n", "overwrite"), context);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(std::get<Diff>(seen->detail).diff, "(no preview: the change is too large to show)");
  EXPECT_EQ(seen->summary, "Modify " + ws("f.txt"));
}

TEST_F(FsWriteTest, Spec) {
  const tolvar::records::ToolSpec spec = tool.spec();
  EXPECT_EQ(spec.name, "fs_write");
  EXPECT_EQ(tool.timeout(args_of("{}")), std::nullopt);
}

}  // namespace
