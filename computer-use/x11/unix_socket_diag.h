#pragma once
// The kernel's view of Unix stream sockets, asked through sock_diag: what a socket is connected to, under
// which name, and how many bytes wait in it unread. It reads another process's socket without touching
// it (no descriptor of it is taken), and needs no permission beyond seeing the socket's inode.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/file_descriptor.h"

namespace tolvar::computer_use::x11 {

struct UnixSocketInfo {
  std::uint32_t inode = 0;
  /// The inode of the socket at the other end; 0 when it is not connected.
  std::uint32_t peer = 0;
  /// The address it is bound to (an accepted socket carries its listener's), abstract ones without the
  /// leading NUL; empty when it has none.
  std::string name{};
  /// Bytes received and not yet read by whoever holds it.
  std::uint32_t unread = 0;

  bool operator==(const UnixSocketInfo&) const = default;
};

class UnixSocketDiag {
 public:
  /// Opens a sock_diag socket; fails with the system's reason.
  [[nodiscard]] static std::expected<UnixSocketDiag, std::string> open();

  /// The socket of inode `inode`; none when the kernel knows no Unix socket of that inode (or the answer
  /// cannot be read).
  [[nodiscard]] std::optional<UnixSocketInfo> query(std::uint32_t inode) const;

 private:
  explicit UnixSocketDiag(base::UniqueFd fd) : m_fd(std::move(fd)) {}

  base::UniqueFd m_fd;
};

/// The inode of the socket behind descriptor `fd` of this process; none when it is no socket.
[[nodiscard]] std::optional<std::uint32_t> socket_inode(int fd);

}  // namespace tolvar::computer_use::x11
