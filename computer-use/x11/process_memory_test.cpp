// What another process's memory tells of a thread asleep in a system call: the call read from /proc,
// the call a kernel restart continues, and the code that made the call.

#include "computer-use/x11/process_memory.h"

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file_descriptor.h"

namespace {

namespace x11 = tolvar::computer_use::x11;

TEST(ParseBlockedCall, ReadsTheNumberTheArgumentsAndWhereTheThreadStands) {
  const auto call = x11::parse_blocked_call("7 0x7ffd1 0x2 0xffffffff 0x0 0x0 0x8 0x7ffd0 0x7f12\n");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->number, 7);
  EXPECT_EQ(call->args, (std::array<std::uint64_t, 6>{0x7ffd1, 2, 0xffffffff, 0, 0, 8}));
  EXPECT_EQ(call->sp, 0x7ffd0U);
  EXPECT_EQ(call->pc, 0x7f12U);
  // A thread that runs, or is blocked outside a system call, gives none.
  for (const char* line :
       {"running\n", "-1 0x7ffd0 0x7f12\n", "", "7 0x1 0x2\n", "7 0x1 0x2 0x3 0x4 0x5 0x6 zz 0x7\n"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(x11::parse_blocked_call(line));
  }
}

// A child asleep in poll on a pipe, for ever; its pid.
pid_t poll_for_ever(int pipe_read) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  pollfd fds[1] = {{.fd = pipe_read, .events = POLLIN, .revents = 0}};
  for (;;)
    ::poll(fds, 1, -1);
}

// The child's blocked call, once it is asleep in one (or after a few seconds).
std::optional<x11::BlockedCall> blocked_call(pid_t pid, long number) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    std::string line;
    tolvar::base::UniqueFd fd(::open(fmt::format("/proc/{}/syscall", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && tolvar::base::read_up_to(fd.get(), line, 512)) {
      auto call = x11::parse_blocked_call(line);
      if (call && call->number == number) return call;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(ProcessMemory, ARestartedPollIsThePollAndTheCodeThatMadeItIsFound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = poll_for_ever(fds[0]);
  ::close(fds[0]);
  const auto polling = blocked_call(pid, SYS_poll);
  ASSERT_TRUE(polling);
  const auto memory = x11::ProcessMemory::open(pid);
  ASSERT_TRUE(memory);
  // The C library's wrapper loaded poll's number right before the call; the code that called the
  // wrapper is this test's own, or a sanitizer's that stands in front of poll.
  EXPECT_EQ(memory->restarted_call(polling->pc), SYS_poll);
  const x11::Mapping* wrapper = memory->mapping_of(polling->pc);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_TRUE(wrapper->executable);
  std::string self(4096, '\0');
  self.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", self.data(), self.size())));
  const std::string caller = memory->caller(polling->sp, polling->pc);
  EXPECT_TRUE(caller == self || caller.find("san") != std::string::npos) << caller;

  // Stopped and continued, the kernel restarts it where it stood.
  ::kill(pid, SIGSTOP);
  ::kill(pid, SIGCONT);
  const auto restarted = blocked_call(pid, SYS_restart_syscall);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->pc, polling->pc);
  EXPECT_EQ(restarted->args[0], polling->args[0]);
  EXPECT_EQ(memory->restarted_call(restarted->pc), SYS_poll);

  // Code that does not load a number right before a system call says nothing.
  EXPECT_FALSE(memory->restarted_call(wrapper->start + 7));
  EXPECT_FALSE(memory->restarted_call(0));
  EXPECT_EQ(memory->caller(0, polling->pc), "");

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[1]);
  EXPECT_FALSE(x11::ProcessMemory::open(pid));
}

}  // namespace
