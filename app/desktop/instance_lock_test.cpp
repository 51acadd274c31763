/*
 * Checks that the lock shuts out a second acquire in this process and the flock tool in another,
 * survives a move, and is free once its owner is gone.
 */
#include "app/desktop/instance_lock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/desktop_test_support.h"

namespace tolvar::app::desktop {
namespace {

namespace fs = std::filesystem;
using tolvar::testing::run_shell;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvar-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern;
  }
  void TearDown() override { fs::remove_all(m_folder); }

  /// Whether util-linux flock, another process, can take the lock file now.
  int other_process_can_lock() const {
    // With -n, flock exits with 0 when it got the lock and 1 when the lock is held, so 0 means yes
    // here.
    return run_shell("flock -n '" + (m_folder / InstanceLock::kFileName).string() + "' true").exit_code;
  }

  fs::path m_folder;
};

TEST_F(InstanceLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  {
    auto first = InstanceLock::acquire(m_folder);
    ASSERT_TRUE(first.has_value()) << first.error();

    // An flock belongs to the open file, not to the process, so a second open in the same process
    // conflicts too.
    const auto second = InstanceLock::acquire(m_folder);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Tolvar Agent is already running with the data folder " + m_folder.string());
    EXPECT_EQ(other_process_can_lock(), 1);

    struct stat info {};
    ASSERT_EQ(stat((m_folder / InstanceLock::kFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // Moving the lock keeps it held; only the last owner lets it go.
    InstanceLock moved = std::move(*first);
    // Destroys the moved-from lock, whose descriptor is -1, so this must close nothing.
    first = std::unexpected(std::string("moved"));
    EXPECT_EQ(other_process_can_lock(), 1);
  }
  EXPECT_EQ(other_process_can_lock(), 0);
  EXPECT_TRUE(InstanceLock::acquire(m_folder).has_value());
}

TEST_F(InstanceLockTest, AMissingFolderIsReported) {
  // O_CREAT makes the file but not its folder, so open fails before any lock is tried.
  const auto lock = InstanceLock::acquire(m_folder / "absent");
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().find("cannot open"), std::string::npos) << lock.error();
  EXPECT_NE(lock.error().find("No such file"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace tolvar::app::desktop
