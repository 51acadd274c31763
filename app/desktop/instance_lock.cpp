/*
 * Ties an exclusive flock to one open file descriptor: acquire obtains both, a move hands the
 * descriptor on and leaves -1 behind, and closing it in the last owner frees the lock while the
 * file stays in the folder.
 */
#include "app/desktop/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvar::app::desktop {

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& data_folder) {
  const std::filesystem::path file = data_folder / kFileName;
  // O_CLOEXEC keeps the descriptor out of programs started by exec, which could otherwise hold the
  // lock after this process ends.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  }
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first because close may overwrite errno, which the messages below need.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected(
          fmt::format("Tolvar Agent is already running with the data folder {}", data_folder.string()));
    }
    return std::unexpected(fmt::format("cannot lock {}: {}", file.string(), std::strerror(error)));
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace tolvar::app::desktop
