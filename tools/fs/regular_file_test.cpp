#include "tools/fs/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"
#include "testing/matchers.h"
#include "tools/fs/nofollow.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::TempTree;
using tolvar::tools::fs::FileError;
using tolvar::tools::fs::OtherLinks;
using tolvar::tools::fs::WriteMode;

constexpr std::uint64_t kAnySize = UINT64_MAX;

FileError os(int code) {
  return FileError{FileError::Kind::Os, code};
}

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("ws/a.txt", "hello");
    tree.write("outside/secret.txt", "secret");
    tree.symlink("ws/link_dir", tree.at("outside"));
    tree.symlink("ws/link_file", tree.at("outside/secret.txt"));
    tree.symlink("ws/dangling", tree.at("outside/new.txt"));
  }

  TempTree tree;
};

TEST_F(RegularFileTest, ReadsARegularFile) {
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws/a.txt"), kAnySize),
              IsOkAndHolds(std::string("hello")));
}

// A file over the limit is refused before anything is read, however large it claims to be.
TEST_F(RegularFileTest, ReadsUpToALimit) {
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws/a.txt"), 5),
              IsOkAndHolds(std::string("hello")));
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws/a.txt"), 4), HasError(os(EFBIG)));
  const fs::path sparse = tree.write("ws/sparse.bin", "");
  if (::truncate(sparse.c_str(), off_t{1} << 40) != 0)
    GTEST_SKIP() << "no room for a sparse file of 1 TiB here";
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(sparse, 32u << 20), HasError(os(EFBIG)));
}

// Resolved paths hold no links; one found on the way appeared after the resolution and is not followed.
TEST_F(RegularFileTest, RefusesLinksAnywhereOnThePath) {
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws/link_dir/secret.txt"), kAnySize),
              HasError(os(ELOOP)));
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws/link_file"), kAnySize), HasError(os(ELOOP)));
  EXPECT_THAT(tolvar::tools::fs::open_folder_nofollow(tree.at("ws/link_dir")), HasError(ELOOP));
  EXPECT_THAT(tolvar::tools::fs::open_folder_nofollow(tree.at("ws/link_dir/deeper"),
                                                      tolvar::tools::fs::CreateFolders::Yes),
              HasError(ELOOP));
  EXPECT_FALSE(tree.exists("outside/deeper"));
}

// The system would stop reading the name at the NUL and open "ws/.." instead.
TEST_F(RegularFileTest, RefusesNamesWithANul) {
  const std::string sneaky = tree.at("ws").native() + "/..\0/outside/secret.txt"s;
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(sneaky, kAnySize), HasError(os(EINVAL)));
  EXPECT_THAT(tolvar::tools::fs::open_folder_nofollow(tree.at("ws").native() + "/..\0"s), HasError(EINVAL));
  auto folder = tolvar::tools::fs::open_folder_nofollow(tree.at("ws"));
  ASSERT_THAT(folder, IsOk());
  EXPECT_THAT(tolvar::tools::fs::stat_nofollow(folder->get(), "..\0"s), HasError(EINVAL));
  EXPECT_THAT(tolvar::tools::fs::open_at_nofollow(folder->get(), "..\0"s, O_RDONLY), HasError(EINVAL));
}

TEST_F(RegularFileTest, ReadsOnlyRegularFiles) {
  tree.fifo("ws/pipe");
  // A pipe without a writer would block a plain open; it is refused without being opened.
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws/pipe"), kAnySize),
              HasError(FileError{FileError::Kind::NotRegular}));
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws"), kAnySize),
              HasError(FileError{FileError::Kind::Directory, EISDIR}));
  EXPECT_THAT(tolvar::tools::fs::read_regular_file(tree.at("ws/missing"), kAnySize), HasError(os(ENOENT)));
  EXPECT_EQ(FileError{FileError::Kind::NotRegular}.text(), "not a regular file");
  EXPECT_EQ(FileError{FileError::Kind::Directory}.text(), "Is a directory (os error 21)");
  EXPECT_EQ(os(ENOENT).text(), "No such file or directory (os error 2)");
}

TEST_F(RegularFileTest, WritesNeverGoThroughALink) {
  auto folder = tolvar::tools::fs::open_folder_nofollow(tree.at("ws"));
  ASSERT_THAT(folder, IsOk());
  for (WriteMode mode : {WriteMode::CreateNew, WriteMode::Truncate, WriteMode::Append}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_FALSE(
        tolvar::tools::fs::write_regular_file(folder->get(), "dangling", "x", mode, OtherLinks::Refuse)
            .has_value());
    EXPECT_FALSE(
        tolvar::tools::fs::write_regular_file(folder->get(), "link_file", "x", mode, OtherLinks::Refuse)
            .has_value());
  }
  EXPECT_FALSE(tree.exists("outside/new.txt"));
  EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
}

TEST_F(RegularFileTest, WriteModes) {
  auto folder =
      tolvar::tools::fs::open_folder_nofollow(tree.at("ws/new/deep"), tolvar::tools::fs::CreateFolders::Yes);
  ASSERT_THAT(folder, IsOk());
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "f.txt", "one", WriteMode::CreateNew,
                                                    OtherLinks::Refuse),
              IsOk());
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "f.txt", "two", WriteMode::CreateNew,
                                                    OtherLinks::Refuse),
              HasError(os(EEXIST)));
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "f.txt", "+", WriteMode::Append,
                                                    OtherLinks::Refuse),
              IsOk());
  EXPECT_EQ(tree.read("ws/new/deep/f.txt"), "one+");
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "f.txt", "3", WriteMode::Truncate,
                                                    OtherLinks::Refuse),
              IsOk());
  EXPECT_EQ(tree.read("ws/new/deep/f.txt"), "3");
}

// A second name of a file may lie outside the workspace: only a write approved as one outside goes ahead.
TEST_F(RegularFileTest, WritesToAFileWithOtherNamesOnlyWhenAllowed) {
  ASSERT_EQ(::link(tree.at("outside/secret.txt").c_str(), tree.at("ws/linked.txt").c_str()), 0);
  EXPECT_EQ(tolvar::tools::fs::regular_file_links(tree.at("ws/linked.txt")), 2u);
  EXPECT_EQ(tolvar::tools::fs::regular_file_links(tree.at("ws/a.txt")), 1u);
  EXPECT_EQ(tolvar::tools::fs::regular_file_links(tree.at("ws/missing.txt")), 0u);
  EXPECT_EQ(tolvar::tools::fs::regular_file_links(tree.at("ws")), 0u);
  EXPECT_EQ(tolvar::tools::fs::regular_file_links(tree.at("ws/link_file")), 0u);  // a link is never followed

  auto folder = tolvar::tools::fs::open_folder_nofollow(tree.at("ws"));
  ASSERT_THAT(folder, IsOk());
  const FileError linked{FileError::Kind::HardLinked, 2};
  for (WriteMode mode : {WriteMode::Truncate, WriteMode::Append}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_THAT(
        tolvar::tools::fs::write_regular_file(folder->get(), "linked.txt", "x", mode, OtherLinks::Refuse),
        HasError(linked));
    EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
  }
  EXPECT_EQ(linked.text(),
            "the file has 2 hard links and may lie outside the workspace roots; nothing was written");
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "linked.txt", "+", WriteMode::Append,
                                                    OtherLinks::Allow),
              IsOk());
  EXPECT_EQ(tree.read("outside/secret.txt"), "secret+");
}

TEST_F(RegularFileTest, WritingToAPipeNeitherBlocksNorWrites) {
  tree.fifo("ws/pipe");
  auto folder = tolvar::tools::fs::open_folder_nofollow(tree.at("ws"));
  ASSERT_THAT(folder, IsOk());
  // No reader: the non-blocking open fails at once instead of waiting for one; an overwrite looks at
  // what stands there and does not open it at all.
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "pipe", "x", WriteMode::Append,
                                                    OtherLinks::Refuse),
              HasError(os(ENXIO)));
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "pipe", "x", WriteMode::Truncate,
                                                    OtherLinks::Refuse),
              HasError(FileError{FileError::Kind::NotRegular}));
  // With a reader the open succeeds, and the pipe is refused before anything is written.
  tolvar::tools::fs::UniqueFd reader(::open(tree.at("ws/pipe").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  EXPECT_THAT(tolvar::tools::fs::write_regular_file(folder->get(), "pipe", "x", WriteMode::Append,
                                                    OtherLinks::Refuse),
              HasError(FileError{FileError::Kind::NotRegular}));
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
}

}  // namespace
