/*
 * Closes owned descriptors and repeats read and write, which may each move fewer bytes than asked,
 * until the request is met, the input ends or an error other than EINTR turns up.
 */
#include "base/file_descriptor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tolvar::base {

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

std::expected<void, int> read_up_to(int fd, std::string& out, std::uint64_t limit) {
  const std::size_t room = std::numeric_limits<std::size_t>::max() - out.size();
  // Capping limit to the room left keeps the sum from wrapping: with 10 bytes held and the largest
  // limit, goal is the largest size_t.
  const std::size_t goal = out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(limit, room));
  while (out.size() < goal) {
    const std::size_t before = out.size();
    const std::size_t chunk = std::min<std::size_t>(goal - before, 1u << 20);
    ssize_t got = 0;
    // Grown without filling the new room first: a search reads thousands of files into one buffer.
    out.resize_and_overwrite(before + chunk, [&](char* data, std::size_t) {
      got = ::read(fd, data + before, chunk);
      // A failed read counts as 0 bytes, so out shrinks back to what it held before.
      return before + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
  }
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace tolvar::base
