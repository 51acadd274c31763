#include "app/host/admission/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using tolvar::app::host::OwnerLookup;
using tolvar::app::host::PeerOwner;
using tolvar::app::host::PeerOwners;

constexpr uid_t kStranger = 65534;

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
    m_port = address.sin_port;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(m_fd); }

  int accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
  /// The port in network order.
  in_port_t port() const { return m_port; }

 private:
  int m_fd;
  in_port_t m_port = 0;
};

/// A socket of `family` connected to the listener: an IPv6 one connects to ::ffff:127.0.0.1, which the
/// kernel lists under IPv6 while the listener sees an IPv4 connection. -1 when it cannot connect.
/// Async-signal-safe, for a forked child.
int connect_from(int family, in_port_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connected = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = port;
    address.sin6_addr.s6_addr[10] = 0xff;
    address.sin6_addr.s6_addr[11] = 0xff;
    address.sin6_addr.s6_addr[12] = 127;
    address.sin6_addr.s6_addr[15] = 1;
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (connected == 0) return fd;
  ::close(fd);
  return -1;
}

struct Way {
  const char* name;
  OwnerLookup lookup;
  std::string expected_way;
};

const Way kWays[] = {
    {"kernel", OwnerLookup::KernelFirst, "the kernel's socket lookup (sock_diag)"},
    {"tables", OwnerLookup::SocketTablesOnly, "the socket tables /proc/net/tcp and /proc/net/tcp6"},
};

struct Family {
  const char* name;
  int family;
};

const Family kFamilies[] = {{"IPv4", AF_INET}, {"IPv6 v4-mapped", AF_INET6}};

TEST(PeerOwners, KnowsTheOwnerOfALoopbackPeerOfEitherFamilyAndWhenItIsGone) {
  for (const Way& way : kWays) {
    PeerOwners owners(way.lookup);
    EXPECT_EQ(owners.way(), way.expected_way) << way.name;
    for (const Family& family : kFamilies) {
      SCOPED_TRACE(std::string(way.name) + ", " + family.name);
      Listener listener;
      const int client = connect_from(family.family, listener.port());
      ASSERT_GE(client, 0);
      const int accepted = listener.accept();
      const PeerOwner open = owners.of(accepted);
      EXPECT_EQ(open.kind, PeerOwner::Kind::Known);
      EXPECT_EQ(open.uid, ::geteuid());
      // Asked again, it answers again.
      EXPECT_EQ(owners.of(accepted).kind, PeerOwner::Kind::Known);

      // The peer closes before anything looks at the connection: nobody is there to read an answer.
      ::close(client);
      EXPECT_EQ(owners.of(accepted).kind, PeerOwner::Kind::Gone);
      ::close(accepted);
    }

    // Not a TCP connection at all: nobody is asked.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(owners.of(pair[0]).kind, PeerOwner::Kind::Unknown);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

/// The owner of a connection that a child of another user makes from a socket of `family`.
PeerOwner stranger_seen_by(PeerOwners& owners, int family, std::string& failure) {
  Listener listener;
  int to_parent[2];
  int to_child[2];
  if (::pipe2(to_parent, O_CLOEXEC) != 0 || ::pipe2(to_child, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Async-signal-safe calls only: the test process has threads.
    ::close(to_parent[0]);
    ::close(to_child[1]);
    char done = 0;
    if (::setresgid(kStranger, kStranger, kStranger) != 0 ||
        ::setresuid(kStranger, kStranger, kStranger) != 0)
      ::_exit(2);
    if (connect_from(family, listener.port()) < 0) ::_exit(3);
    ::write(to_parent[1], "c", 1);
    ::read(to_child[0], &done, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char connected = 0;
  const ssize_t told = child > 0 ? ::read(to_parent[0], &connected, 1) : -1;
  PeerOwner stranger;
  if (told == 1) {
    const int accepted = listener.accept();
    stranger = owners.of(accepted);
    ::close(accepted);
  }
  ::close(to_child[1]);
  ::close(to_parent[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (told != 1) failure = "the child could not connect as another user, status " + std::to_string(status);
  return stranger;
}

// Only root can make a socket of another user; elsewhere the case is skipped.
TEST(PeerOwners, TellsTheSocketOfAnotherUserOfEitherFamily) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (const Way& way : kWays) {
    PeerOwners owners(way.lookup);
    for (const Family& family : kFamilies) {
      SCOPED_TRACE(std::string(way.name) + ", " + family.name);
      std::string failure;
      const PeerOwner stranger = stranger_seen_by(owners, family.family, failure);
      ASSERT_EQ(failure, "");
      EXPECT_EQ(stranger.kind, PeerOwner::Kind::Known);
      EXPECT_EQ(stranger.uid, kStranger);
    }
  }
}

}  // namespace
