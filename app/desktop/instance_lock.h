#pragma once
// One running program per data folder: a lock file in the folder, held (flock) for the life of the
// process. The kernel drops the lock when the process ends, however it ends, so no stale lock remains.

#include <expected>
#include <filesystem>
#include <string>

namespace tolvar::app::desktop {

class InstanceLock {
 public:
  /// Takes the lock of `data_folder` (which must exist), creating its lock file with mode 0600. Fails
  /// with "Tolvar Agent is already running with the data folder {}" when another process holds it, and
  /// with the system's reason when the file cannot be opened or locked.
  [[nodiscard]] static std::expected<InstanceLock, std::string> acquire(
      const std::filesystem::path& data_folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  /// Releases the lock.
  ~InstanceLock();

  /// The lock file's name in the data folder.
  static constexpr const char* kFileName = "tolvar-agent.lock";

 private:
  explicit InstanceLock(int fd) : m_fd(fd) {}

  int m_fd = -1;
};

}  // namespace tolvar::app::desktop
