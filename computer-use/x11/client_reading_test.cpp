// How the process behind an X client shows that it has read: judged from two looks, and looked at in
// real processes that wait the ways programs do, on a connection to a socket that stands in for the X
// server's.

#include "computer-use/x11/client_reading.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file_descriptor.h"

namespace {

namespace x11 = tolvar::computer_use::x11;
using tolvar::base::UniqueFd;

x11::ThreadLook asleep(pid_t tid, bool waits_on_x, std::uint64_t switches = 10) {
  return {.tid = tid, .state = 'S', .switches = switches, .waits_on_x = waits_on_x};
}

// A program like Tk's wish: its main thread asleep on a condition, its notifier in select on the
// connection.
x11::ProcessLook idle_program() {
  return {.seen = true, .threads = {asleep(100, false), asleep(101, true)}, .x_fds = {3}, .unread = 0};
}

TEST(JudgeClientReading, OnlyAProcessAsleepOnItsConnectionAllAlongWithNothingUnreadHasRead) {
  struct Case {
    const char* what;
    std::function<void(x11::ProcessLook& first, x11::ProcessLook& second)> change;
    x11::ClientSign sign;
  };
  const Case cases[] = {
      {"asleep on its connection in both looks", [](auto&, auto&) {}, x11::ClientSign::Read},
      {"a thread ran between the looks", [](auto&, auto& second) { second.threads[0].switches = 11; },
       x11::ClientSign::Busy},
      {"a thread runs", [](auto&, auto& second) { second.threads[0].state = 'R'; }, x11::ClientSign::Busy},
      {"a thread waits on the disk", [](auto& first, auto&) { first.threads[0].state = 'D'; },
       x11::ClientSign::Busy},
      {"bytes wait unread", [](auto&, auto& second) { second.unread = 32; }, x11::ClientSign::Busy},
      {"it waits on something else",
       [](auto& first, auto& second) { first.threads[1].waits_on_x = second.threads[1].waits_on_x = false; },
       x11::ClientSign::Busy},
      {"it went to wait on its connection between the looks",
       [](auto& first, auto&) { first.threads[1].waits_on_x = false; }, x11::ClientSign::Busy},
      {"a thread came", [](auto&, auto& second) { second.threads.push_back(asleep(102, false)); },
       x11::ClientSign::Busy},
      {"a thread was replaced", [](auto&, auto& second) { second.threads[0].tid = 103; },
       x11::ClientSign::Busy},
      {"it is stopped", [](auto&, auto& second) { second.threads[0].state = 'T'; }, x11::ClientSign::Stopped},
      {"it is stopped by a tracer", [](auto& first, auto&) { first.threads[1].state = 't'; },
       x11::ClientSign::Stopped},
      {"it could not be looked at", [](auto&, auto& second) { second.seen = false; },
       x11::ClientSign::NoSign},
      {"it holds no connection to the server",
       [](auto& first, auto& second) { first.x_fds.clear(), second.x_fds.clear(); }, x11::ClientSign::NoSign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::ProcessLook first = idle_program();
    x11::ProcessLook second = idle_program();
    c.change(first, second);
    EXPECT_EQ(x11::judge(first, second), c.sign);
  }
}

// A listening socket in the abstract namespace, standing in for the X server's.
class StandInServer {
 public:
  StandInServer() : m_name(fmt::format("/tmp/.tolvar-client-reading-{}", ::getpid())) {
    m_listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = this->address();
    EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), length()), 0);
    EXPECT_EQ(::listen(m_listener.get(), 4), 0);
  }

  const std::string& name() const { return m_name; }
  sockaddr_un address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(m_name.begin(), m_name.end(), address.sun_path + 1);
    return address;
  }
  socklen_t length() const {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + m_name.size());
  }
  UniqueFd accept() const { return UniqueFd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  std::string m_name;
  UniqueFd m_listener;
};

enum class Wait { Poll, Select, Epoll, ReadPipe, PollPipe };

// A child process connected to `server` that then waits the way `wait` says, for ever. Only system
// calls run in it after the fork.
pid_t start_child(const StandInServer& server, Wait wait, int pipe_read) {
  const sockaddr_un address = server.address();
  const socklen_t length = server.length();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int x = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(x, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(1);
  for (;;) {
    switch (wait) {
      case Wait::Poll: {
        pollfd fds[2] = {{.fd = pipe_read, .events = POLLIN, .revents = 0},
                         {.fd = x, .events = POLLIN, .revents = 0}};
        char buffer[64];
        if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) (void)::read(x, buffer, sizeof buffer);
        break;
      }
      case Wait::Select: {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(x, &read_set);
        ::select(x + 1, &read_set, nullptr, nullptr, nullptr);
        break;
      }
      case Wait::Epoll: {
        static int epoll = -1;
        if (epoll < 0) {
          epoll = ::epoll_create1(0);
          epoll_event event{.events = EPOLLIN, .data = {}};
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, x, &event);
        }
        epoll_event got{};
        ::epoll_wait(epoll, &got, 1, -1);
        break;
      }
      case Wait::ReadPipe: {
        char c = 0;
        (void)::read(pipe_read, &c, 1);
        break;
      }
      case Wait::PollPipe: {
        pollfd fds[1] = {{.fd = pipe_read, .events = POLLIN, .revents = 0}};
        ::poll(fds, 1, -1);
        break;
      }
    }
  }
}

class ProcessLookerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = x11::UnixSocketDiag::open();
    if (!opened) GTEST_SKIP() << opened.error();
    diag.emplace(std::move(*opened));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pipe_read = UniqueFd(fds[0]);
    pipe_write = UniqueFd(fds[1]);
  }

  void TearDown() override {
    for (const pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pid_t child(Wait wait) {
    const pid_t pid = start_child(server, wait, pipe_read.get());
    children.push_back(pid);
    server_ends.push_back(server.accept());
    return pid;
  }

  // Two looks as the typist takes them, once the child has settled into its wait (or a few seconds).
  x11::ClientSign sign(pid_t pid) {
    const x11::ProcessLooker looker(*diag, server.name());
    x11::ClientSign out = x11::ClientSign::NoSign;
    for (int attempt = 0; attempt < 300; ++attempt) {
      const x11::ProcessLook first = looker.look(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      out = x11::judge(first, looker.look(pid));
      if (out != x11::ClientSign::Busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  StandInServer server;
  std::optional<x11::UnixSocketDiag> diag;
  UniqueFd pipe_read;
  UniqueFd pipe_write;
  std::vector<pid_t> children;
  std::vector<UniqueFd> server_ends;
};

TEST_F(ProcessLookerTest, AProcessWaitingForInputOnItsConnectionHasReadWhicheverWayItWaits) {
  for (const Wait wait : {Wait::Poll, Wait::Select, Wait::Epoll}) {
    SCOPED_TRACE(static_cast<int>(wait));
    const pid_t pid = child(wait);
    EXPECT_EQ(sign(pid), x11::ClientSign::Read);
    const x11::ProcessLook look = x11::ProcessLooker(*diag, server.name()).look(pid);
    EXPECT_TRUE(look.seen);
    EXPECT_EQ(look.x_fds.size(), 1U);
    EXPECT_EQ(look.unread, 0U);
  }
}

TEST_F(ProcessLookerTest, AProcessWaitingOnSomethingElseWithBytesUnreadHasNot) {
  for (const Wait wait : {Wait::ReadPipe, Wait::PollPipe}) {
    SCOPED_TRACE(static_cast<int>(wait));
    const pid_t pid = child(wait);
    const x11::ProcessLooker looker(*diag, server.name());
    // Settled: asleep in its wait.
    for (int i = 0; i < 300 && looker.look(pid).threads.at(0).state != 'S'; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(x11::judge(looker.look(pid), looker.look(pid)), x11::ClientSign::Busy);
    ASSERT_EQ(::write(server_ends.back().get(), "0123456789", 10), 10);
    EXPECT_EQ(looker.look(pid).unread, 10U);
  }
}

TEST_F(ProcessLookerTest, AStoppedProcessIsStoppedAndOneWithoutAConnectionOrGoneGivesNoSign) {
  const pid_t stopped = child(Wait::Poll);
  ASSERT_EQ(sign(stopped), x11::ClientSign::Read);
  ::kill(stopped, SIGSTOP);
  EXPECT_EQ(sign(stopped), x11::ClientSign::Stopped);
  // Continued, it goes on in the kernel's restart of its poll, whose descriptors /proc does not show;
  // the next event it reads brings it back to a poll of its own.
  ::kill(stopped, SIGCONT);
  ASSERT_EQ(::write(server_ends.back().get(), "x", 1), 1);
  EXPECT_EQ(sign(stopped), x11::ClientSign::Read);

  // This test's own process holds no connection to the stand-in server.
  EXPECT_EQ(sign(::getpid()), x11::ClientSign::NoSign);
  const pid_t ended = child(Wait::Poll);
  ::kill(ended, SIGKILL);
  ::waitpid(ended, nullptr, 0);
  std::erase(children, ended);
  EXPECT_EQ(sign(ended), x11::ClientSign::NoSign);
  EXPECT_FALSE(x11::ProcessLooker(*diag, server.name()).look(0).seen);
}

}  // namespace
