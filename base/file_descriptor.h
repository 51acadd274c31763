#pragma once
// An owned file descriptor, and reading from and writing to one until done.
//
// Errors are errno values; os_error_text (base/os_error.h) gives their message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvar::base {

/// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  /// Gives up ownership without closing.
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

/// Reads until `out` holds `limit` bytes more than before, or the end of the file. Fails with errno.
[[nodiscard]] std::expected<void, int> read_up_to(int fd, std::string& out, std::uint64_t limit);

/// Writes all of `bytes`. Fails with errno.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace tolvar::base
