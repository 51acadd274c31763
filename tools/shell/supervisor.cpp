#include "tools/shell/supervisor.h"

// Everything in this file but start_supervisor and release_supervisor_stack, at its end, runs in the
// supervisor's processes, beside (or forked from) a threaded program: another thread may hold the
// allocator's or any other lock, so only system calls are made, on memory of the stack or from mmap.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

namespace tolvar::tools::shell::detail {
namespace {

using Kind = SupervisorReport::Kind;

// How long the supervisor keeps killing when something below it does not die, in rounds of 10 ms.
constexpr int kKillRoundMs = 10;
constexpr int kKillRounds = 200;
// Processes handled per round; a larger tree takes more rounds.
constexpr int kMaxMembers = 4096;
// Entries of the system-wide process table of the scan.
constexpr std::size_t kMaxScanEntries = std::size_t{1} << 16;
// The stack of the short-lived child that starts the command (it shares the supervisor's memory until
// it has loaded the command's program).
constexpr std::size_t kStarterStack = std::size_t{256} << 10;
// Its top, made ready before it runs; a page is at least this large.
constexpr std::size_t kStarterPrefault = std::size_t{16} << 10;
constexpr std::size_t kPageSize = 4096;

// The supervisor's two processes share this program's memory (clone with CLONE_VM, where
// TOLVAR_SUPERVISOR_SHARES_MEMORY is defined): no copy of the address space is made, which is most of
// what a fork of this program costs. They run beside this program's threads, on stacks of their own,
// with the thread pointer of the thread that started them, which may have ended by the time they run
// a command (a spare): so they never touch thread-local storage (their system calls are made without
// the C library, errno stays untouched), take no lock and allocate nothing. Under ThreadSanitizer, whose
// runtime keeps the state of that thread there too, and on other architectures, where no such system
// call is written here, the guard is a fork of this program and the command's parent a fork of the guard.

#if defined(TOLVAR_SUPERVISOR_SHARES_MEMORY)
long raw_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#else
long raw_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  const long result = ::syscall(number, a1, a2, a3, a4, a5, a6);
  return result == -1 ? -errno : result;
}
#endif

// One system call, repeated while a signal interrupts it. A failure is the negated errno value.
template <typename... Args>
long sys(long number, Args... args) {
  const long a[6] = {(long)args...};
  long result;
  do {
    result = raw_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  } while (result == -EINTR);
  return result;
}

long sys_ptr(long number, const void* pointer) {
  return sys(number, reinterpret_cast<long>(pointer));
}

// Waits up to `ms` milliseconds (for ever when negative) for one of `fds` to be ready.
long wait_ready(pollfd* fds, int count, int ms) {
  timespec limit{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
  return sys(SYS_ppoll, reinterpret_cast<long>(fds), count, ms < 0 ? 0L : reinterpret_cast<long>(&limit), 0L,
             8L);
}

// Anonymous memory; `flags` says whether it is MAP_PRIVATE or MAP_SHARED, and anything more.
void* map_memory(std::size_t size, int flags) {
  const long address =
      sys(SYS_mmap, 0L, static_cast<long>(size), PROT_READ | PROT_WRITE, MAP_ANONYMOUS | flags, -1L, 0L);
  return address < 0 ? nullptr : reinterpret_cast<void*>(address);
}

// Gives memory from map_memory back; nothing for null.
void unmap_memory(void* address, std::size_t size) {
  if (address != nullptr) (void)sys(SYS_munmap, reinterpret_cast<long>(address), static_cast<long>(size));
}

// Gives a stack back once nothing runs on it any more. AddressSanitizer marks the frames of a function
// that never returned (a process that exec'd or was killed) as off limits; memory mapped there later
// would otherwise inherit those marks.
void unmap_stack(void* stack, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  if (stack != nullptr) __asan_unpoison_memory_region(stack, size);
#endif
  unmap_memory(stack, size);
}

// The stack of each of the supervisor's two processes.
constexpr std::size_t kProcessStack = std::size_t{256} << 10;

#if defined(TOLVAR_SUPERVISOR_SHARES_MEMORY)
// clone(2) onto a new stack, without the C library (whose wrapper sets errno): the child calls
// fn(arg) and exits with its result; the parent gets the child's process id or the negated errno value.
extern "C" long tolvar_shell_clone(unsigned long flags, void* stack_top, int (*fn)(void*), void* arg);
asm(R"(
  .pushsection .text
  .p2align 4
  .globl tolvar_shell_clone
  .hidden tolvar_shell_clone
  .type tolvar_shell_clone, @function
tolvar_shell_clone:
  andq $-16, %rsi
  subq $16, %rsi
  movq %rdx, (%rsi)
  movq %rcx, 8(%rsi)
  movl $56, %eax
  xorl %edx, %edx
  xorl %r10d, %r10d
  xorl %r8d, %r8d
  syscall
  testq %rax, %rax
  jnz 1f
  xorl %ebp, %ebp
  popq %rax
  popq %rdi
  callq *%rax
  movslq %eax, %rdi
  movl $60, %eax
  syscall
  hlt
1:
  ret
  .size tolvar_shell_clone, .-tolvar_shell_clone
  .popsection
)");
constexpr unsigned long kShareMemory = CLONE_VM;
#else
constexpr unsigned long kShareMemory = 0;
#endif

// Starts fn(arg) as a child process (SIGCHLD at its end) on the stack [stack, stack + size); `flags` as
// clone(2) takes them. Its process id, or the negated errno value.
long new_process(unsigned long flags, void* stack, std::size_t size, int (*fn)(void*), void* arg) {
  void* top = static_cast<char*>(stack) + size;
#if defined(TOLVAR_SUPERVISOR_SHARES_MEMORY)
  return tolvar_shell_clone(flags | SIGCHLD, top, fn, arg);
#else
  const int pid = ::clone(fn, top, static_cast<int>(flags | SIGCHLD), arg);
  return pid < 0 ? -errno : pid;
#endif
}

// The kernel's own form of struct sigaction, for resetting dispositions with a bare system call. Only the
// handler is set; the other members stay zero, which reads the same in every architecture's layout.
struct KernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  unsigned long mask = 0;
};

void set_every_signal(sighandler_t handler) {
  KernelSigaction action;
  action.handler = reinterpret_cast<void*>(handler);
  for (int signal = 1; signal < 65; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP)
      (void)sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&action), 0L, 8L);
}

void set_signal(int signal, sighandler_t handler) {
  KernelSigaction action;
  action.handler = reinterpret_cast<void*>(handler);
  (void)sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&action), 0L, 8L);
}

void set_signal_mask(unsigned long mask) {
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0L, 8L);
}

// Writes `count` reports at once (one wake of the reader for all of them).
void report_all(int fd, const SupervisorReport* messages, int count) {
  // At most a few times eight bytes, below PIPE_BUF: written whole or not at all. A reader that has gone
  // is no reason to stop (the supervisor ignores SIGPIPE).
  (void)sys(SYS_write, fd, reinterpret_cast<long>(messages), static_cast<long>(sizeof *messages) * count);
}

void report(int fd, Kind kind, std::int32_t value) {
  const SupervisorReport message{.kind = kind, .value = value};
  report_all(fd, &message, 1);
}

// Writes the decimal digits of `value` at `out`; returns the end.
char* put_decimal(char* out, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0)
    *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text != '\0')
    *out++ = *text++;
  return out;
}

// "/proc/<pid>" plus `rest`, NUL-terminated, into `path` (room for 64 bytes).
void proc_path(char* path, pid_t pid, const char* rest) {
  char* end = put_text(path, "/proc/");
  end = put_decimal(end, static_cast<unsigned long>(pid));
  end = put_text(end, rest);
  *end = '\0';
}

// A name in /proc that is a positive decimal number below 2^30: a process, thread or descriptor number.
bool parse_decimal(const char* text, pid_t& number) {
  const char* start = text;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > 0x3fffffff) return false;
  }
  if (text == start || *text != '\0' || value == 0) return false;
  number = static_cast<pid_t>(value);
  return true;
}

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid …", where comm may hold anything,
// ")" included); 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  char path[64];
  proc_path(path, pid, "/stat");
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const long got = sys(SYS_read, fd, reinterpret_cast<long>(text), sizeof text - 1);
  (void)sys(SYS_close, fd);
  if (got <= 0) return 0;
  const char* close = nullptr;
  for (long i = 0; i < got; ++i)
    if (text[i] == ')') close = text + i;
  if (close == nullptr || close + 4 >= text + got) return 0;
  long value = 0;
  for (const char* at = close + 4; at < text + got && *at >= '0' && *at <= '9'; ++at)
    value = value * 10 + (*at - '0');
  return static_cast<pid_t>(value);
}

bool contains(const pid_t* members, int count, pid_t pid) {
  for (int i = 0; i < count; ++i)
    if (members[i] == pid) return true;
  return false;
}

// Calls `entry(name)` for each entry of the directory `path`.
template <typename Entry>
void each_dir_entry(const char* path, Entry entry) {
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = sys(SYS_getdents64, fd, reinterpret_cast<long>(buffer), sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      unsigned short length;
      __builtin_memcpy(&length, buffer + at + 16, sizeof length);
      entry(static_cast<const char*>(buffer + at + 19));
      at += length;
    }
  }
  (void)sys(SYS_close, fd);
}

// Appends the children of `pid` (over all its threads) to `members`.
void add_children(pid_t pid, pid_t* members, int& count) {
  char task[64];
  proc_path(task, pid, "/task");
  each_dir_entry(task, [&](const char* name) {
    pid_t tid;
    if (!parse_decimal(name, tid)) return;
    char path[96];
    char* end = put_text(path, task);
    *end++ = '/';
    end = put_decimal(end, static_cast<unsigned long>(tid));
    end = put_text(end, "/children");
    *end = '\0';
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[1024];
    long value = 0;
    bool in_number = false;
    for (long got; (got = sys(SYS_read, fd, reinterpret_cast<long>(text), sizeof text)) > 0;) {
      for (long i = 0; i < got; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          value = value * 10 + (text[i] - '0');
          in_number = true;
        } else if (in_number) {
          if (count < kMaxMembers) members[count++] = static_cast<pid_t>(value);
          value = 0;
          in_number = false;
        }
      }
    }
    if (in_number && count < kMaxMembers) members[count++] = static_cast<pid_t>(value);
    (void)sys(SYS_close, fd);
  });
}

bool has_children_lists(pid_t self) {
  char path[96];
  char* end = put_text(path, "/proc/");
  end = put_decimal(end, static_cast<unsigned long>(self));
  end = put_text(end, "/task/");
  end = put_decimal(end, static_cast<unsigned long>(self));
  end = put_text(end, "/children");
  *end = '\0';
  return sys(SYS_faccessat, AT_FDCWD, reinterpret_cast<long>(path), R_OK) == 0;
}

struct ScanEntry {
  pid_t pid;
  pid_t parent;
};

// The processes below `self`, from the parent of every process on the system.
int scan_members(pid_t self, ScanEntry* table, pid_t* members) {
  std::size_t entries = 0;
  each_dir_entry("/proc", [&](const char* name) {
    pid_t pid;
    if (entries == kMaxScanEntries || !parse_decimal(name, pid)) return;
    const pid_t parent = parent_of(pid);
    if (parent > 0) table[entries++] = ScanEntry{pid, parent};
  });
  int count = 0;
  for (bool grew = true; grew && count < kMaxMembers;) {
    grew = false;
    for (std::size_t i = 0; i < entries && count < kMaxMembers; ++i) {
      const ScanEntry& e = table[i];
      if ((e.parent == self || contains(members, count, e.parent)) && !contains(members, count, e.pid)) {
        members[count++] = e.pid;
        grew = true;
      }
    }
  }
  return count;
}

// Every process below `self` that can be found this round (breadth first through the children lists).
int collect_members(pid_t self, bool scan, ScanEntry* table, pid_t* members) {
  if (scan) return scan_members(self, table, members);
  int count = 0;
  add_children(self, members, count);
  for (int next = 0; next < count; ++next)
    add_children(members[next], members, count);
  return count;
}

// Kills `pid`, a member found this round, unless its number now belongs to a process outside the tree:
// between the listing and the kill, a grandchild may have been reaped by its own parent and its number
// taken by a stranger. The process descriptor pins the process; a parent inside the tree (or the
// supervisor itself, for orphans) proves it is ours.
void kill_member(pid_t self, pid_t pid, const pid_t* members, int count) {
  const long pidfd = sys(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    if (pidfd == -ESRCH) return;
    // Kernels before 5.3 have no process descriptors, and some container filters refuse the call: check
    // the parent, then kill by number.
    const pid_t parent = parent_of(pid);
    if (parent == self || contains(members, count, parent)) (void)sys(SYS_kill, pid, SIGKILL);
    return;
  }
  const pid_t parent = parent_of(pid);
  if (parent == self || contains(members, count, parent))
    (void)sys(SYS_pidfd_send_signal, pidfd, SIGKILL, 0, 0);
  (void)sys(SYS_close, pidfd);
}

// A page that the guard and the command's parent share: the guard reaps the command itself when the
// command's parent dies first, and must know which it is; and where the two share this program's
// memory, it gives back the stack the command's process started on once nothing of the tree runs.
struct SharedPage {
  pid_t command;
  void* command_stack;
};

// What one of the two supervising processes knows.
struct Supervision {
  Channels channels;
  pid_t self = 0;
  SharedPage* shared = nullptr;
  // The command, once known to this process (the guard learns it when the command's parent ends).
  pid_t command = 0;
  // The command's parent and its stack, as the guard knows them (none in the command's parent itself),
  // and its wait status once it has ended.
  pid_t command_parent = 0;
  void* command_parent_stack = nullptr;
  std::optional<int> command_parent_status{};
  bool command_reaped = false;
  // Whether this process started the command, so that it alone reaps it while it lives: only then may
  // the command's process group be killed by number (below).
  bool started_command = false;
  long signal_fd = -1;
};

pid_t command_of(const Supervision& s) {
  if (s.command != 0 || s.shared == nullptr) return s.command;
  return __atomic_load_n(&s.shared->command, __ATOMIC_ACQUIRE);
}

// What the guard shared with the command's parent goes once nothing of the tree runs any more: the
// command may still be on its way to its program when its parent dies, and writes its process id into
// the shared page then (where the two share this program's memory, nobody else would free either).
void forget_command_parent(Supervision& s) {
#if defined(TOLVAR_SUPERVISOR_SHARES_MEMORY)
  // Elsewhere that stack lies in the memory of the command's parent, gone with it.
  if (s.shared != nullptr)
    unmap_stack(__atomic_load_n(&s.shared->command_stack, __ATOMIC_ACQUIRE), kStarterStack);
#endif
  unmap_memory(s.shared, sizeof(SharedPage));
  s.shared = nullptr;
  unmap_stack(s.command_parent_stack, kProcessStack);
  s.command_parent_stack = nullptr;
}

// Reaps every process that has ended; reports the command's end, whoever of the two reaps it. False
// once no child is left at all.
// With `held`, the report of the command's end is left there (its kind set) for the caller to write.
bool reap(Supervision& s, SupervisorReport* held = nullptr) {
  for (;;) {
    int status = 0;
    const long pid = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
    if (pid == 0) return true;
    if (pid < 0) return pid != -ECHILD;
    if (pid == s.command_parent) s.command_parent_status = status;
    if (pid == command_of(s) && !s.command_reaped) {
      s.command_reaped = true;
      if (held != nullptr)
        *held = SupervisorReport{.kind = Kind::MainEnded, .value = status};
      else
        report(s.channels.reports_w, Kind::MainEnded, status);
    }
  }
}

void drain_signals(long signal_fd) {
  signalfd_siginfo info[8];
  while (sys(SYS_read, signal_fd, reinterpret_cast<long>(info), sizeof info) > 0) {
  }
}

// Kills and reaps every process below `s.self`; returns how many could not be killed.
int end_tree(Supervision& s) {
  const bool scan = s.channels.walk == TreeWalk::ProcScan || !has_children_lists(s.self);
  constexpr std::size_t kTableSize = kMaxScanEntries * sizeof(ScanEntry);
  ScanEntry* table = scan ? static_cast<ScanEntry*>(map_memory(kTableSize, MAP_PRIVATE)) : nullptr;
  pid_t members[kMaxMembers];
  int count = 0;
  int left = -1;
  for (int round = 0; round < kKillRounds; ++round) {
    // The command's own process group first, in one call; while the command is not reaped its number
    // cannot have been given to anyone else.
    if (s.started_command && !s.command_reaped) (void)sys(SYS_kill, -command_of(s), SIGKILL);
    count = collect_members(s.self, scan && table != nullptr, table, members);
    for (int i = 0; i < count; ++i)
      kill_member(s.self, members[i], members, count);
    if (!reap(s)) {
      left = 0;
      break;
    }
    pollfd wait{.fd = static_cast<int>(s.signal_fd), .events = POLLIN, .revents = 0};
    (void)wait_ready(&wait, 1, kKillRoundMs);
    drain_signals(s.signal_fd);
  }
  unmap_memory(table, kTableSize);
  return left >= 0 ? left : std::max(count, 1);
}

// Where the command's process starts the command: while its parent goes on, waiting for the Launch
// itself, where the two share no thread-local state that anything uses (kCommandWaits); elsewhere its
// parent waits for the Launch and then starts it as a vfork child, which runs while the parent is held.
#if defined(TOLVAR_SUPERVISOR_SHARES_MEMORY)
constexpr bool kCommandWaits = true;
#else
constexpr bool kCommandWaits = false;
#endif

// What the command's process is told, at the far end of its own stack.
struct StarterContext {
  Channels channels;
  // Where the guard learns the command's process id, should it have to reap the command itself.
  SharedPage* shared;
  pid_t parent;
  // What to start; null when the process waits for it on the launch channel.
  const Launch* launch;
};

// The address of the Launch from the launch channel; null when the channel ends before it comes.
const Launch* receive_launch(int fd) {
  const Launch* launch = nullptr;
  auto* bytes = reinterpret_cast<char*>(&launch);
  for (long got = 0; got < static_cast<long>(sizeof launch);) {
    const long n =
        sys(SYS_read, fd, reinterpret_cast<long>(bytes + got), static_cast<long>(sizeof launch) - got);
    if (n <= 0) return nullptr;
    got += n;
  }
  return launch;
}

// Makes the child what the command's process must be whatever the command: in a session of its own, its
// standard streams in place, no other descriptor but the start channel (which closes as the program is
// loaded) and the launch channel, every signal at its default. Its process id, or the negated errno
// value of the call that failed.
long prepare_command(const StarterContext& context) {
  const Channels& c = context.channels;
  // Our side learns this process's id on the launch channel: leaving the guard's process group, it is no
  // longer continued with the supervisor should anyone stop it while our side waits for the start.
  const auto self = static_cast<pid_t>(sys(SYS_getpid));
  (void)sys(SYS_write, c.launch_r, reinterpret_cast<long>(&self), sizeof self);
  // A new session is also a new scheduling group where the system groups by session, and joining it
  // costs a turn on the core: done before anyone waits for the command.
  long result = sys(SYS_setsid);
  if (result < 0) return result;
  // Should its parent be killed, the command goes with it rather than running on unwatched.
  if ((result = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) return result;
  if (sys(SYS_getppid) != context.parent) return -ESRCH;
  const long null = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
  if (null < 0) return null;
  if (null != 0 && (result = sys(SYS_dup3, null, 0, 0)) < 0) return result;
  // Both write ends lie above 2 (the caller saw to it), so dup3 never meets the same number twice.
  if ((result = sys(SYS_dup3, c.stdout_w, 1, 0)) < 0 || (result = sys(SYS_dup3, c.stderr_w, 2, 0)) < 0)
    return result;
  unsigned keep[] = {static_cast<unsigned>(c.start_w), static_cast<unsigned>(c.launch_r)};
  if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
  unsigned first = 3;
  for (unsigned fd : keep) {
    if (fd > first) (void)sys(SYS_close_range, first, fd - 1, 0);
    first = fd + 1;
  }
  (void)sys(SYS_close_range, first, ~0U, 0);
  // Every signal at its default and none blocked: the command must not inherit the supervisor's
  // ignored SIGPIPE or blocked SIGCHLD (a pipeline such as `yes | head` relies on SIGPIPE). The
  // supervisor has every other signal at its default already, and SIGPIPE is the one disposition that
  // would survive exec. This child has a table of dispositions of its own (no CLONE_SIGHAND), so its
  // parent keeps its own.
  set_signal(SIGPIPE, SIG_DFL);
  set_signal_mask(0);
  // The guard, which reaps the command when its parent has died, knows which of its new children it is.
  __atomic_store_n(&context.shared->command, self, __ATOMIC_RELEASE);
  return self;
}

// Makes the prepared child the command; returns (the negated errno value of the call that failed) only
// when that fails.
long become_command(const Launch& l, pid_t self, int start_w) {
  long result = sys_ptr(SYS_chdir, l.cwd);
  if (result < 0) return result;
  if (l.open_files != nullptr &&
      (result = sys(SYS_prlimit64, 0L, RLIMIT_NOFILE, reinterpret_cast<long>(l.open_files), 0L)) < 0)
    return result;
  // Told before the program is loaded, since the program may end its parent (kill -9 $PPID) before
  // that parent runs again: the start is then reported all the same.
  report(start_w, Kind::Started, self);
  return sys(SYS_execve, reinterpret_cast<long>(l.program), reinterpret_cast<long>(l.argv),
             reinterpret_cast<long>(l.envp));
}

// The exit code of a command's process that did not become the command.
constexpr int kCommandNotStarted = 127;

// The child that becomes the command. It shares its parent's memory until it has loaded the program,
// so it only makes system calls. A failure it reports itself, on the start channel; a launch channel
// that ends before the Launch comes means that no command will, and it leaves without a word.
int start_command(void* argument) {
  const StarterContext context = *static_cast<const StarterContext*>(argument);
  long result = prepare_command(context);
  if (result >= 0) {
    const auto self = static_cast<pid_t>(result);
    const Launch* launch =
        context.launch != nullptr ? context.launch : receive_launch(context.channels.launch_r);
    (void)sys(SYS_close, context.channels.launch_r);
    if (launch == nullptr) return kCommandNotStarted;
    result = become_command(*launch, self, context.channels.start_w);
  }
  report(context.channels.start_w, Kind::StartFailed, static_cast<std::int32_t>(-result));
  return kCommandNotStarted;
}

// Closes every descriptor but the six channels: the supervisor must not hold, say, the pipe of another
// call open while it lives.
void close_others(const Channels& c) {
  int keep[] = {c.stdout_w, c.stderr_w, c.start_w, c.reports_w, c.control_r, c.launch_r};
  std::sort(std::begin(keep), std::end(keep));
  unsigned first = 3;
  bool closed = true;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > first)
      closed = sys(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0) == 0 && closed;
    first = static_cast<unsigned>(fd) + 1;
  }
  closed = sys(SYS_close_range, first, ~0U, 0) == 0 && closed;
  if (closed) return;
  // Kernels before 5.9 (or a container's filter) refuse close_range: close what /proc lists instead, in
  // passes, since the listing holds a descriptor of its own while it runs.
  for (int found = 1; found > 0;) {
    int open[256];
    found = 0;
    each_dir_entry("/proc/self/fd", [&](const char* name) {
      pid_t fd;
      if (found == 256 || !parse_decimal(name, fd) || fd < 3) return;
      if (std::find(std::begin(keep), std::end(keep), fd) == std::end(keep)) open[found++] = fd;
    });
    int closed_now = 0;
    for (int i = 0; i < found; ++i)
      closed_now += sys(SYS_close, open[i]) == 0 ? 1 : 0;
    // Only the listing's own descriptor, already closed again, was left.
    if (closed_now == 0) break;
  }
}

// The exit code of a supervising process that could not start the command.
constexpr int kStartFailed = 1;

// Reports that nothing could be started, with the negated errno value `result` of the call that
// failed; the exit code that follows.
int start_failed(const Channels& channels, long result) {
  report(channels.start_w, Kind::StartFailed, static_cast<std::int32_t>(-result));
  return kStartFailed;
}

// The signals the two supervising processes take through their descriptors: a child's end, and for the
// command's parent the end of the guard (its parent-death signal).
constexpr unsigned long kChildSignal = 1UL << (SIGCHLD - 1);
constexpr int kGuardGoneSignal = SIGUSR1;
constexpr unsigned long kGuardGone = 1UL << (kGuardGoneSignal - 1);

// The exit code of a command's parent that has reported the tree's end.
constexpr int kTreeReported = 0;

// The command's parent: sets itself up and starts the command's process, which waits for its Launch
// (or, where kCommandWaits does not hold, waits for the Launch and starts it), reaps whatever ends below
// it and reports the command's end. Once the command has ended and nothing is left below it, and when
// the guard above it has gone, it ends the tree, reports that and leaves (with kTreeReported). Returns
// its exit code.
int parent_command(Supervision s, pid_t guard) {
  s.self = static_cast<pid_t>(sys(SYS_getpid));
  s.command_parent = 0;
  s.command_parent_stack = nullptr;
  s.started_command = true;
  // The guard's descriptors: the control channel is the guard's alone, and a signal descriptor reads
  // the signals of whoever reads it, with the guard's choice of signals.
  (void)sys(SYS_close, s.channels.control_r);
  (void)sys(SYS_close, s.signal_fd);
  long result = sys(SYS_prctl, PR_SET_PDEATHSIG, kGuardGoneSignal);
  if (result < 0) return start_failed(s.channels, result);
  // The guard may have gone before the signal was asked for.
  if (sys(SYS_getppid) != guard) return start_failed(s.channels, -ESRCH);
  if ((result = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1)) < 0) return start_failed(s.channels, result);
  const unsigned long signals = kChildSignal | kGuardGone;
  s.signal_fd = sys(SYS_signalfd4, -1, reinterpret_cast<long>(&signals), 8, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.signal_fd < 0) return start_failed(s.channels, s.signal_fd);
  void* stack = map_memory(kStarterStack, MAP_PRIVATE | MAP_STACK);
  if (stack == nullptr) return start_failed(s.channels, -ENOMEM);
  // The pages the child's first calls use are made now rather than faulted in on its way to the program.
  for (std::size_t at = kStarterStack - kPageSize; at >= kStarterStack - kStarterPrefault; at -= kPageSize)
    static_cast<volatile char*>(stack)[at] = 0;
  // Given back by the guard once nothing of the tree runs (the command's process may still use it after
  // this process has gone).
  __atomic_store_n(&s.shared->command_stack, stack, __ATOMIC_RELEASE);

  StarterContext* context = ::new (stack)
      StarterContext{.channels = s.channels, .shared = s.shared, .parent = s.self, .launch = nullptr};
  if (!kCommandWaits) {
    context->launch = receive_launch(s.channels.launch_r);
    if (context->launch == nullptr) return kStartFailed;
  }
  const long command = new_process(kCommandWaits ? CLONE_VM : CLONE_VM | CLONE_VFORK, stack, kStarterStack,
                                   start_command, context);
  if (command < 0) return start_failed(s.channels, command);
  s.command = static_cast<pid_t>(command);
  __atomic_store_n(&s.shared->command, s.command, __ATOMIC_RELEASE);
  // The command's process holds what it needs of these now: the start channel closes with its last
  // write end, as the command's program is loaded (or the process gives up), and the pipes when the last
  // process of the tree lets go of them.
  for (int fd : {s.channels.start_w, s.channels.launch_r, s.channels.stdout_w, s.channels.stderr_w})
    (void)sys(SYS_close, fd);

  for (;;) {
    pollfd wait{.fd = static_cast<int>(s.signal_fd), .events = POLLIN, .revents = 0};
    if (wait_ready(&wait, 1, -1) < 0) break;
    drain_signals(s.signal_fd);
    if (sys(SYS_getppid) != guard) break;
    // The command has ended and left nothing behind (whatever it started would have been handed to
    // this process when it ended), and nothing but this process is below the guard: the tree is gone
    // without anyone asking. Both reports go at once then.
    SupervisorReport reports[2] = {};
    const bool children_left = reap(s, &reports[0]);
    const int held = reports[0].kind == Kind::MainEnded ? 1 : 0;
    if (!children_left && s.command_reaped) {
      reports[held] = SupervisorReport{.kind = Kind::TreeEnded, .value = 0};
      report_all(s.channels.reports_w, reports, held + 1);
      return kTreeReported;
    }
    if (held > 0) report_all(s.channels.reports_w, reports, held);
  }
  report(s.channels.reports_w, Kind::TreeEnded, end_tree(s));
  return kTreeReported;
}

// How a supervising process starts: what it knows, at the far end of its own stack, where it stays
// while the process that made it goes on.
struct ProcessStart {
  Supervision supervision;
  pid_t guard;
};

int enter_command_parent(void* argument) {
  const auto* start = static_cast<const ProcessStart*>(argument);
  return parent_command(start->supervision, start->guard);
}

// The guard, this program's child: makes the command's parent below it and ends the tree when asked,
// when our side of the control channel closes, or when the command's parent has gone, whether it left
// because nothing was left, no command came, or it was killed (its orphans are then handed to the
// guard). Returns its exit code.
int supervise(const Channels& channels) {
  Supervision s{.channels = channels};
  s.self = static_cast<pid_t>(sys(SYS_getpid));
  // A session of its own: signals for this program's terminal (Ctrl+C) do not reach the supervisor.
  (void)sys(SYS_setsid);
  // Handlers of this program have no business running here (it started with every signal blocked); a
  // reader of the reports that has gone must not end the supervisor (SIGPIPE). The signals it waits
  // for come through descriptors that poll can wait on beside the control channel.
  set_every_signal(SIG_DFL);
  set_signal(SIGPIPE, SIG_IGN);
  set_signal_mask(kChildSignal | kGuardGone);
  close_others(channels);

  // Without these the tree could not be held: then nothing is started.
  long result = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  if (result < 0) return start_failed(channels, result);
  s.signal_fd = sys(SYS_signalfd4, -1, reinterpret_cast<long>(&kChildSignal), 8, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.signal_fd < 0) return start_failed(channels, s.signal_fd);
  s.shared = static_cast<SharedPage*>(map_memory(sizeof(SharedPage), MAP_SHARED));
  void* stack = map_memory(kProcessStack, MAP_PRIVATE | MAP_STACK);
  if (s.shared == nullptr || stack == nullptr) return start_failed(channels, -ENOMEM);
  auto* start = ::new (stack) ProcessStart{.supervision = s, .guard = s.self};
  const long parent = new_process(kShareMemory, stack, kProcessStack, enter_command_parent, start);
  if (parent < 0) return start_failed(channels, parent);
  s.command_parent = static_cast<pid_t>(parent);
  s.command_parent_stack = stack;
  (void)sys(SYS_close, channels.stdout_w);
  (void)sys(SYS_close, channels.stderr_w);
  (void)sys(SYS_close, channels.start_w);
  (void)sys(SYS_close, channels.launch_r);

  for (;;) {
    pollfd waits[2] = {{.fd = channels.control_r, .events = POLLIN, .revents = 0},
                       {.fd = static_cast<int>(s.signal_fd), .events = POLLIN, .revents = 0}};
    if (wait_ready(waits, 2, -1) < 0) break;
    if (waits[1].revents != 0) {
      drain_signals(s.signal_fd);
      (void)reap(s);
      if (s.command_parent_status) break;
    }
    // A byte asks for the end; end of file means our side has gone.
    if (waits[0].revents != 0) break;
  }
  // A command's parent that left by itself has reported the end of the tree (nothing could be handed to
  // the guard while it lived); one that was killed, or failed to start the command, has not.
  const bool reported = s.command_parent_status && WIFEXITED(*s.command_parent_status) &&
                        WEXITSTATUS(*s.command_parent_status) == kTreeReported;
  int left = 0;
  if (!reported) {
    left = end_tree(s);
    report(channels.reports_w, Kind::TreeEnded, left);
  }
  // Nothing below runs any more; what could not be killed is no process of ours on its way to a
  // program, but should it be, it keeps what it may still use.
  if (left == 0) forget_command_parent(s);
  return 0;
}

int enter_guard(void* argument) {
  return supervise(static_cast<const ProcessStart*>(argument)->supervision.channels);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The two calls this program makes. They run in this program's threads, so the guard's stack is mapped
// and unmapped through the C library, which a sanitizer's runtime watches: a stack given back by one
// call and mapped again by another at the same address is then no race of theirs.

// Starts the guard with every signal blocked (it sets its own dispositions before it takes any), on a
// stack of its own; its process id, or the errno value.
std::expected<pid_t, int> start_supervisor(const Channels& channels, void*& stack) {
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  long guard = -ENOMEM;
  stack =
      ::mmap(nullptr, kProcessStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) stack = nullptr;
  if (stack != nullptr) {
    auto* start = ::new (stack) ProcessStart{.supervision = {.channels = channels}, .guard = 0};
#if defined(TOLVAR_SUPERVISOR_SHARES_MEMORY)
    guard = new_process(CLONE_VM, stack, kProcessStack, enter_guard, start);
#else
    // Through the C library, so that a sanitizer's runtime knows of the fork.
    guard = ::fork();
    if (guard == 0) ::_exit(enter_guard(start));
    if (guard < 0) guard = -errno;
#endif
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (guard < 0) return std::unexpected(static_cast<int>(-guard));
  return static_cast<pid_t>(guard);
}

void release_supervisor_stack(void* stack) {
  if (stack == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(stack, kProcessStack);
#endif
  ::munmap(stack, kProcessStack);
}

}  // namespace tolvar::tools::shell::detail
