#include "app/host/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using tolvar::app::host::PeerOwner;
using tolvar::app::host::PeerOwners;

/// A listening socket on 127.0.0.1 at a free port, closed with the object.
class Listener {
 public:
  Listener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(m_fd, 8);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
    m_address = address;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(m_fd); }

  /// A new connection to the listener from this process.
  int connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address), 0);
    return fd;
  }
  int accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
  const sockaddr_in& address() const { return m_address; }

 private:
  int m_fd;
  sockaddr_in m_address{};
};

TEST(PeerOwners, KnowsTheOwnerOfALoopbackPeerAndWhenItIsGone) {
  Listener listener;
  PeerOwners owners;

  const int client = listener.connect();
  const int accepted = listener.accept();
  const PeerOwner open = owners.of(accepted);
  EXPECT_EQ(open.kind, PeerOwner::Kind::Known);
  EXPECT_EQ(open.uid, ::geteuid());
  // Asked again on the same netlink socket, it answers again.
  EXPECT_EQ(owners.of(accepted).kind, PeerOwner::Kind::Known);

  // The peer closes before anything looks at the connection: nobody is there to read an answer.
  ::close(client);
  EXPECT_EQ(owners.of(accepted).kind, PeerOwner::Kind::Gone);
  ::close(accepted);

  // Not a TCP connection at all: the kernel is not asked.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(owners.of(pair[0]).kind, PeerOwner::Kind::Unknown);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Only root can make a socket of another user; elsewhere the case is skipped.
TEST(PeerOwners, TellsTheSocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener listener;
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Async-signal-safe calls only: the test process has threads.
    ::close(to_parent[0]);
    ::close(to_child[1]);
    char done = 0;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in& address = listener.address();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::write(to_parent[1], "c", 1);
    ::read(to_child[0], &done, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char connected = 0;
  const ssize_t told = ::read(to_parent[0], &connected, 1);
  PeerOwner stranger;
  if (told == 1) {
    const int accepted = listener.accept();
    stranger = PeerOwners().of(accepted);
    ::close(accepted);
  }
  ::close(to_child[1]);
  ::close(to_parent[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(told, 1) << "the child could not connect as another user, status " << status;
  EXPECT_EQ(stranger.kind, PeerOwner::Kind::Known);
  EXPECT_EQ(stranger.uid, 65534U);
}

}  // namespace
