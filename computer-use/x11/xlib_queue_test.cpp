// Xlib's queue read from another process's memory: the Display's public part as Xlib lays it out, found
// among others and again once it moved. (Xlib's header is read here alone: its macros reach no other
// test.)

#include "computer-use/x11/xlib_queue.h"

#include <cstddef>
#include <cstring>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <X11/Xlibint.h>
#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using L = x11::XlibDisplayLayout;

static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, fd) == L::kFd);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, proto_major_version) == L::kProtoMajor);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, proto_minor_version) == L::kProtoMinor);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, resource_base) == L::kResourceBase);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, resource_mask) == L::kResourceMask);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, vnumber) == L::kVnumber);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, head) == L::kHead);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, tail) == L::kTail);
static_assert(sizeof(void*) != 8 || offsetof(struct _XDisplay, qlen) == L::kQlen);
static_assert(L::kRead == L::kQlen + sizeof(int));

constexpr std::uint32_t kMask = 0x1fffff;
constexpr int kFd = 7;

// What Xlib would hold for a client of `base` with `queued` events.
void fill_display(void* at, std::uint32_t base, int queued) {
  struct _XDisplay display {};
  display.fd = kFd;
  display.proto_major_version = 11;
  display.proto_minor_version = 0;
  display.resource_base = base;
  display.resource_mask = kMask;
  display.vnumber = 11;
  display.qlen = queued;
  display.head = display.tail = queued > 0 ? static_cast<struct _XSQEvent*>(at) : nullptr;
  std::memcpy(at, &display, L::kRead);
}

TEST(XlibQueues, FindsTheClientsDisplayAmongOthersAndAgainOnceItMoved) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "the layout read is that of 64-bit systems";
  // Two pages of their own between two that cannot be read: anonymous memory beside others like it
  // would be merged into one mapping with them, which may be one too large to be searched (a
  // sanitizer's allocator region).
  void* pages = ::mmap(nullptr, 4 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* bytes = static_cast<char*>(pages) + 4096;
  ASSERT_EQ(::mprotect(bytes, 8192, PROT_READ | PROT_WRITE), 0);
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Two clients of one process; on a word from the test, the first closes its Display and opens
    // another elsewhere.
    fill_display(bytes + 64, 0x200000, 3);
    fill_display(bytes + 1024, 0x400000, 0);
    char c = 0;
    if (::write(done[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    std::memset(bytes + 64, 0, L::kRead);
    fill_display(bytes + 4096, 0x200000, 0);
    if (::write(done[1], "r", 1) != 1) ::_exit(1);
    for (;;)
      ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  const auto memory = x11::ProcessMemory::open(pid);
  ASSERT_TRUE(memory);
  x11::XlibQueues queues(kMask);
  const std::vector<int> fds{kFd};
  EXPECT_EQ(queues.queue(pid, *memory, fds, 0x200000), x11::EventQueue::Holding);
  EXPECT_EQ(queues.queue(pid, *memory, fds, 0x400000), x11::EventQueue::Empty);
  // No client of that base, or not on the process's connections to the server.
  EXPECT_EQ(queues.queue(pid, *memory, fds, 0x600000), x11::EventQueue::Unknown);
  EXPECT_EQ(x11::XlibQueues(kMask).queue(pid, *memory, {kFd + 1}, 0x200000), x11::EventQueue::Unknown);
  EXPECT_EQ(x11::XlibQueues(kMask >> 1).queue(pid, *memory, fds, 0x200000), x11::EventQueue::Unknown);

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  EXPECT_EQ(queues.queue(pid, *memory, fds, 0x200000), x11::EventQueue::Empty);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (const int fd : {go[0], go[1], done[0], done[1]})
    ::close(fd);
  ::munmap(pages, 4 * 4096);
}

}  // namespace
