/*
 * Runs the vault's disk layer against real files in a temporary folder, since its guarantees rest
 * on what the kernel does with renames, links, modes and locks. The write tests take the folder's
 * lock first, because replace_file needs a held FolderLock, then check the content and what else
 * remains in the folder. The read test puts a different kind of entry at the vault's path each
 * time. The last test probes the lock through a second open of the folder.
 */
#include "secrets/vault_disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/test_database.h"

namespace fs = std::filesystem;
namespace secrets = tolvar::secrets;
using secrets::FolderLock;
using secrets::Replace;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::TempFolder;

namespace {

/// The file's text as the vault reads it.
std::string text_of(const fs::path& path) {
  // A failed read becomes a text that no test expects, so it shows up as a failed comparison
  // instead of an exception.
  return secrets::read_vault_text(path).value_or("(unreadable)");
}

/// How many entries the folder holds: a write leaves no temporary file behind.
long entry_count(const fs::path& folder) {
  return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

class VaultDiskTest : public ::testing::Test {
 protected:
  // The stem "secrets" also fixes which temporary names a write treats as its own: "secrets.", six
  // characters, ".tmp".
  fs::path path() const { return folder.path() / "secrets.vault"; }
  TempFolder folder;
};

TEST_F(VaultDiskTest, ReplacesTheFileWholeAndPrivately) {
  std::ofstream(path()) << "old";
  // What a writer that ended mid-write left, and a file that only looks alike.
  std::ofstream(folder.path() / "secrets.a1B2c3.tmp") << "stale";
  // "notes" has five characters where mkostemps fills in six, so the name is 17 long instead of 18
  // and the clean-up passes over it.
  std::ofstream(folder.path() / "secrets.notes.tmp") << "kept";
  ::chmod(path().c_str(), 0644);
  auto lock = FolderLock::acquire(folder.path());
  ASSERT_TRUE(lock);
  ASSERT_THAT(secrets::replace_file(*lock, path(), "new text", Replace::Yes), IsOk());
  EXPECT_EQ(text_of(path()), "new text");
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The 0644 set above is gone because the rename puts the temporary file, with its own mode, in
  // the old file's place.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(folder.path() / "secrets.a1B2c3.tmp"));
  EXPECT_TRUE(fs::exists(folder.path() / "secrets.notes.tmp"));
  // The vault and "secrets.notes.tmp".
  EXPECT_EQ(entry_count(folder.path()), 2);
}

// Creation must never replace a vault that appeared since it looked, nor write through a link.
TEST_F(VaultDiskTest, LeavesWhateverIsThereAloneWhenToldNotToReplace) {
  auto lock = FolderLock::acquire(folder.path());
  ASSERT_TRUE(lock);

  std::ofstream(path()) << "someone else's vault";
  EXPECT_THAT(secrets::replace_file(*lock, path(), "mine", Replace::No), HasError(EEXIST));
  EXPECT_EQ(text_of(path()), "someone else's vault");
  fs::remove(path());

  // The link dangles, so a write that followed it would create "elsewhere".
  fs::create_symlink(folder.path() / "elsewhere", path());
  EXPECT_THAT(secrets::replace_file(*lock, path(), "mine", Replace::No), HasError(EEXIST));
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(path()));
  fs::remove(path());

  // Both refused writes had already filled a temporary file when the rename failed, and each had
  // to remove it.
  EXPECT_EQ(entry_count(folder.path()), 0);
  ASSERT_THAT(secrets::replace_file(*lock, path(), "mine", Replace::No), IsOk());
  EXPECT_EQ(text_of(path()), "mine");
}

TEST_F(VaultDiskTest, ReadsOnlyARegularFileNotThroughALink) {
  std::ofstream(folder.path() / "target") << "text";
  EXPECT_THAT(secrets::read_vault_text(folder.path() / "target"), IsOkAndHolds("text"));
  EXPECT_THAT(secrets::read_vault_text(path()), HasError("No such file or directory (os error 2)"));

  fs::create_symlink(folder.path() / "target", path());
  EXPECT_THAT(secrets::read_vault_text(path()), HasError("Too many levels of symbolic links (os error 40)"));
  fs::remove(path());

  // A FIFO would block a plain open until a writer came.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  // The open succeeds at once thanks to O_NONBLOCK; the file type check after it refuses the FIFO.
  EXPECT_THAT(secrets::read_vault_text(path()), HasError("not a regular file"));
  fs::remove(path());

  fs::create_directory(path());
  EXPECT_THAT(secrets::read_vault_text(path()), HasError("not a regular file"));
}

TEST_F(VaultDiskTest, TheFolderLockExcludesOtherHolders) {
  // Another open of the folder stands for another process.
  auto other_holder_gets_it = [&] {
    // flock belongs to the open file description, so a second open conflicts even within one
    // process.
    tolvar::base::UniqueFd other(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // LOCK_NB reports a held lock instead of blocking the test; a lock gained here goes when
    // `other` closes on return.
    return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    auto lock = FolderLock::acquire(folder.path());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(other_holder_gets_it());
  }
  EXPECT_TRUE(other_holder_gets_it());
  EXPECT_THAT(FolderLock::acquire(folder.path() / "missing"), HasError(ENOENT));
}

}  // namespace
