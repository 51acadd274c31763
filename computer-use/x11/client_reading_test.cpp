// How the process behind an X client shows that it has read: judged from two looks, and looked at in
// real processes that wait the ways programs do, on a connection to a socket that stands in for the X
// server's, with a Display of their own in memory as Xlib keeps it.

#include "computer-use/x11/client_reading.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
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

x11::ThreadLook asleep(pid_t tid, x11::Wait wait, bool by_tcl = false, std::uint64_t switches = 10) {
  return {.tid = tid, .state = 'S', .switches = switches, .wait = wait, .by_tcl = by_tcl};
}

// A program of one thread asleep on its connection (xev, xterm, a plain Xlib program).
x11::ProcessLook idle_program() {
  return {.seen = true,
          .threads = {asleep(100, x11::Wait::OnX)},
          .x_fds = {3},
          .unread = 0,
          .queue = x11::EventQueue::Empty};
}

// Tk's wish: its main thread asleep on Tcl's condition, Tcl's notifier in select on the connection.
x11::ProcessLook idle_tk() {
  return {.seen = true,
          .threads = {asleep(100, x11::Wait::Futex, true), asleep(101, x11::Wait::OnX, true)},
          .x_fds = {3},
          .unread = 0,
          .queue = x11::EventQueue::Empty,
          .tk = true};
}

TEST(JudgeClientReading, OnlyAProcessAsleepOnItsConnectionAllAlongWithNothingUnreadOrQueuedHasRead) {
  struct Case {
    const char* what;
    x11::ProcessLook (*program)();
    std::function<void(x11::ProcessLook& first, x11::ProcessLook& second)> change;
    x11::ClientSign sign;
  };
  const auto both = [](auto change) {
    return [change](x11::ProcessLook& first, x11::ProcessLook& second) {
      change(first);
      change(second);
    };
  };
  const Case cases[] = {
      {"asleep on its connection in both looks", idle_program, [](auto&, auto&) {}, x11::ClientSign::Read},
      {"a thread ran between the looks", idle_program,
       [](auto&, auto& second) { second.threads[0].switches = 11; }, x11::ClientSign::Busy},
      {"a thread runs", idle_program, [](auto&, auto& second) { second.threads[0].state = 'R'; },
       x11::ClientSign::Busy},
      {"a thread waits on the disk", idle_program, [](auto& first, auto&) { first.threads[0].state = 'D'; },
       x11::ClientSign::Busy},
      {"bytes wait unread", idle_program, [](auto&, auto& second) { second.unread = 32; },
       x11::ClientSign::Busy},
      {"it waits on something else", idle_program,
       both([](x11::ProcessLook& look) { look.threads[0].wait = x11::Wait::Other; }), x11::ClientSign::Busy},
      {"it went to wait on its connection between the looks", idle_program,
       [](auto& first, auto&) { first.threads[0].wait = x11::Wait::Other; }, x11::ClientSign::Busy},
      {"a thread came", idle_program,
       [](auto&, auto& second) { second.threads.push_back(asleep(102, x11::Wait::Futex)); },
       x11::ClientSign::Busy},
      {"a thread was replaced", idle_program, [](auto&, auto& second) { second.threads[0].tid = 103; },
       x11::ClientSign::Busy},
      {"events wait in its Xlib queue", idle_program,
       [](auto&, auto& second) { second.queue = x11::EventQueue::Holding; }, x11::ClientSign::Queued},
      {"events waited in its Xlib queue at the first look", idle_program,
       [](auto& first, auto&) { first.queue = x11::EventQueue::Holding; }, x11::ClientSign::Queued},
      {"its Xlib queue was caught changing as it woke", idle_program,
       [](auto&, auto& second) { second.queue = x11::EventQueue::Changing; }, x11::ClientSign::Busy},
      {"its Xlib queue is not found", idle_program,
       both([](x11::ProcessLook& look) { look.queue = x11::EventQueue::Unknown; }), x11::ClientSign::NoSign},
      {"it is stopped", idle_program, [](auto&, auto& second) { second.threads[0].state = 'T'; },
       x11::ClientSign::Stopped},
      {"it is stopped by a tracer", idle_program, [](auto& first, auto&) { first.threads[0].state = 't'; },
       x11::ClientSign::Stopped},
      {"it could not be looked at", idle_program, [](auto&, auto& second) { second.seen = false; },
       x11::ClientSign::NoSign},
      {"it holds no connection to the server", idle_program,
       both([](x11::ProcessLook& look) { look.x_fds.clear(); }), x11::ClientSign::NoSign},

      {"Tk asleep in Tcl's waits", idle_tk, [](auto&, auto&) {}, x11::ClientSign::Read},
      {"Tk's main thread handles an event", idle_tk,
       [](auto&, auto& second) { second.threads[0].state = 'R'; }, x11::ClientSign::Busy},
      {"Tk's main thread sleeps in a handler", idle_tk,
       both([](x11::ProcessLook& look) { look.threads[0].wait = x11::Wait::Other; }), x11::ClientSign::Busy},
      {"Tk's notifier waits while the main thread handles events", idle_tk,
       both([](x11::ProcessLook& look) { look.threads[1].wait = x11::Wait::Other; }), x11::ClientSign::Busy},
      {"a second thread reads the connection while the main thread waits on a condition", idle_tk,
       both([](x11::ProcessLook& look) { look.threads[0].by_tcl = look.threads[1].by_tcl = false; }),
       x11::ClientSign::NoSign},
      {"a program of its own on Tcl's notifier, which may hold the events it took", idle_tk,
       both([](x11::ProcessLook& look) { look.tk = false; }), x11::ClientSign::NoSign},
      {"a thread of another library beside Tcl's", idle_tk,
       both([](x11::ProcessLook& look) { look.threads.push_back(asleep(102, x11::Wait::Futex)); }),
       x11::ClientSign::NoSign},
      {"a second thread sleeps", idle_program,
       both([](x11::ProcessLook& look) { look.threads.push_back(asleep(102, x11::Wait::Other)); }),
       x11::ClientSign::NoSign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::ProcessLook first = c.program();
    x11::ProcessLook second = c.program();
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

// The resources of the child's client, as the stand-in server would give them.
constexpr std::uint32_t kMask = 0x1fffff;
constexpr std::uint32_t kBase = 0x600000;

enum class Wait { Poll, Select, Epoll, ReadPipe, PollPipe };
// What its Xlib queue holds, or that it has no Display (a program on XCB alone).
enum class Queue { Empty, Holding, NoDisplay };
// What a second thread does beside the first: there is none, or it sleeps, or it waits on a condition.
enum class Beside { Nothing, Sleeps, Waits };

struct ChildProgram {
  Wait wait = Wait::Poll;
  Queue queue = Queue::Empty;
  Beside beside = Beside::Nothing;
};

// Writes a Display's public part as Xlib does for a connection on descriptor `fd`, at `at`.
void write_display(void* at, int fd, Queue queue) {
  using L = x11::XlibDisplayLayout;
  auto* bytes = static_cast<std::uint8_t*>(at);
  const auto put = [&](std::size_t offset, auto value) { std::memcpy(bytes + offset, &value, sizeof value); };
  put(L::kFd, std::int32_t{fd});
  put(L::kProtoMajor, std::int32_t{11});
  put(L::kProtoMinor, std::int32_t{0});
  put(L::kResourceBase, std::uint64_t{kBase});
  put(L::kResourceMask, std::uint64_t{kMask});
  put(L::kVnumber, std::int32_t{11});
  const std::uint64_t event = queue == Queue::Holding ? reinterpret_cast<std::uint64_t>(bytes) : 0;
  put(L::kHead, event);
  put(L::kTail, event);
  put(L::kQlen, std::int32_t{queue == Queue::Holding ? 2 : 0});
}

// A child process connected to `server` that then waits the way `program.wait` says, for ever. `page`:
// anonymous memory, mapped before the fork, where it keeps its Display. It writes a byte to `ready` once
// its Display and its second thread are in place: a look before that finds a program that has not
// opened its Display yet, which gives no sign, and remembers for a while that it has none.
pid_t start_child(const StandInServer& server, ChildProgram program, int pipe_read, int ready, void* page) {
  const sockaddr_un address = server.address();
  const socklen_t length = server.length();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int x = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(x, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(1);
  if (program.queue != Queue::NoDisplay) write_display(static_cast<char*>(page) + 64, x, program.queue);
  // The test's process had one thread at the fork: the child may start another.
  if (program.beside == Beside::Sleeps) {
    std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
  } else if (program.beside == Beside::Waits) {
    std::thread([] {
      std::mutex mutex;
      std::condition_variable never;
      std::unique_lock lock(mutex);
      never.wait(lock, [] { return false; });
    }).detach();
  }
  const char set_up = 1;
  if (::write(ready, &set_up, 1) != 1) ::_exit(1);
  const Wait wait = program.wait;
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
    page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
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
    if (page != MAP_FAILED) ::munmap(page, 4096);
  }

  // A child as `start_child` makes it, once it is set up.
  pid_t child(ChildProgram program) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd ready_read(fds[0]);
    UniqueFd ready_write(fds[1]);
    const pid_t pid = start_child(server, program, pipe_read.get(), ready_write.get(), page);
    children.push_back(pid);
    ready_write.reset();
    server_ends.push_back(server.accept());
    char set_up = 0;
    EXPECT_EQ(::read(ready_read.get(), &set_up, 1), 1) << "the child ended before it was set up";
    return pid;
  }

  x11::ProcessLooker looker() const { return x11::ProcessLooker(*diag, server.name(), kMask); }

  // Two looks as the typist takes them, once the child has settled into its wait (or a few seconds).
  x11::ClientSign sign(pid_t pid) {
    x11::ProcessLooker looker = this->looker();
    x11::ClientSign out = x11::ClientSign::NoSign;
    for (int attempt = 0; attempt < 300; ++attempt) {
      const x11::ProcessLook first = looker.look(pid, kBase);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      out = x11::judge(first, looker.look(pid, kBase));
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
  void* page = MAP_FAILED;
};

TEST_F(ProcessLookerTest, AProcessWaitingForInputOnItsConnectionHasReadWhicheverWayItWaits) {
  for (const Wait wait : {Wait::Poll, Wait::Select, Wait::Epoll}) {
    SCOPED_TRACE(static_cast<int>(wait));
    const pid_t pid = child({.wait = wait});
    EXPECT_EQ(sign(pid), x11::ClientSign::Read);
    const x11::ProcessLook look = looker().look(pid, kBase);
    EXPECT_TRUE(look.seen);
    EXPECT_EQ(look.x_fds.size(), 1U);
    EXPECT_EQ(look.unread, 0U);
    EXPECT_EQ(look.queue, x11::EventQueue::Empty);
  }
}

TEST_F(ProcessLookerTest, AProcessWaitingOnSomethingElseWithBytesUnreadHasNot) {
  for (const Wait wait : {Wait::ReadPipe, Wait::PollPipe}) {
    SCOPED_TRACE(static_cast<int>(wait));
    const pid_t pid = child({.wait = wait});
    x11::ProcessLooker looker = this->looker();
    // Settled: asleep in its wait.
    for (int i = 0; i < 300 && looker.look(pid, kBase).threads.at(0).state != 'S'; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(x11::judge(looker.look(pid, kBase), looker.look(pid, kBase)), x11::ClientSign::Busy);
    ASSERT_EQ(::write(server_ends.back().get(), "0123456789", 10), 10);
    EXPECT_EQ(looker.look(pid, kBase).unread, 10U);
  }
}

TEST_F(ProcessLookerTest, EventsLeftInItsXlibQueueOrASecondThreadOrNoDisplayShowNothingRead) {
  struct Case {
    const char* what;
    ChildProgram program;
    x11::ClientSign sign;
  };
  const Case cases[] = {
      {"events wait in its Xlib queue", {.queue = Queue::Holding}, x11::ClientSign::Queued},
      {"a second thread sleeps", {.beside = Beside::Sleeps}, x11::ClientSign::NoSign},
      {"a second thread waits on a condition", {.beside = Beside::Waits}, x11::ClientSign::NoSign},
      {"it has no Display", {.queue = Queue::NoDisplay}, x11::ClientSign::NoSign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sign(child(c.program)), c.sign);
  }
  // The Display of another client of the same process is not its.
  const pid_t pid = child({});
  ASSERT_EQ(sign(pid), x11::ClientSign::Read);
  EXPECT_EQ(looker().look(pid, kBase + kMask + 1).queue, x11::EventQueue::Unknown);
}

TEST_F(ProcessLookerTest, AStoppedProcessIsStoppedAndOneWithoutAConnectionOrGoneGivesNoSign) {
  for (const Wait wait : {Wait::Poll, Wait::Select}) {
    SCOPED_TRACE(static_cast<int>(wait));
    const pid_t stopped = child({.wait = wait});
    ASSERT_EQ(sign(stopped), x11::ClientSign::Read);
    ::kill(stopped, SIGSTOP);
    EXPECT_EQ(sign(stopped), x11::ClientSign::Stopped);
    // Continued, it goes on in the kernel's restart of its wait (a poll's shows as restart_syscall):
    // as idle as before.
    ::kill(stopped, SIGCONT);
    EXPECT_EQ(sign(stopped), x11::ClientSign::Read);
  }

  // This test's own process holds no connection to the stand-in server.
  EXPECT_EQ(sign(::getpid()), x11::ClientSign::NoSign);
  const pid_t ended = child({});
  ::kill(ended, SIGKILL);
  ::waitpid(ended, nullptr, 0);
  std::erase(children, ended);
  EXPECT_EQ(sign(ended), x11::ClientSign::NoSign);
  EXPECT_FALSE(looker().look(0, kBase).seen);
}

}  // namespace
