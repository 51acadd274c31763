#pragma once
// The supervisor of a process tree (process_tree.h): the code of its two processes and the one call of
// this program that starts them.
//
// The supervisor's processes run beside the threads of this program, sharing its memory where they can
// (see supervisor.cpp): another thread may hold the allocator's or any other lock at the moment they
// start. So everything in supervisor.cpp but `start_supervisor` and `release_supervisor_stack` makes
// system calls only, on memory of its own stack or from mmap: no allocation, no lock, no C library call
// (not even errno), no exception. What the supervisor must know is laid out by the caller beforehand, in
// Channels and a Launch.
//
// The supervisor can be started before its command is known (a spare, made ready while nothing waits
// for it): the command's parent sets itself up and then waits on the launch channel for the address of
// the Launch that says what to start. Only where its processes share this program's memory
// (kSupervisorSharesMemory) is a Launch laid out later visible to them; elsewhere they get a copy of
// memory as it was when they started, so the Launch must be in place before start_supervisor.
//
// What the supervisor tells the caller comes as SupervisorReport messages on two pipes:
//   - the start channel (`start_w`): Started with the command's process id, written by the process
//     that becomes the command just before it loads the program, and StartFailed with the errno value of
//     whatever failed on the way, also after Started when the program could not be loaded. The channel
//     closes once nobody can write to it any more: the command loaded its program (the write end closes
//     on exec) and both supervising processes have let go of their copies. Started followed by the end
//     of the channel therefore means that the command runs, however soon it ends or kills its parent;
//     the end without Started, that nothing was started.
//   - the reports (`reports_w`): MainEnded and TreeEnded, as process_tree.h describes them.

#include <sys/resource.h>
#include <sys/types.h>

#include <expected>

#include "tools/shell/process_tree.h"

// The supervisor's processes share this program's memory where its system calls are written without
// the C library (x86-64); not under ThreadSanitizer, whose runtime keeps the state of each thread in
// memory they would share.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TOLVAR_SUPERVISOR_SHARES_MEMORY 1
#endif

namespace tolvar::tools::shell::detail {

#if defined(TOLVAR_SUPERVISOR_SHARES_MEMORY)
inline constexpr bool kSupervisorSharesMemory = true;
#else
inline constexpr bool kSupervisorSharesMemory = false;
#endif

/// The descriptors the supervisor keeps, made by the caller before it starts. They are above 2 and close
/// on exec; the supervisor keeps these and closes every other descriptor it inherited.
struct Channels {
  /// Write ends of the command's standard output and standard error.
  int stdout_w;
  int stderr_w;
  /// Write ends of the start channel and of the reports.
  int start_w;
  int reports_w;
  /// Read end of the control channel: a byte asks for the tree's end, and so does its end of file.
  int control_r;
  /// Read end of the launch channel: the address of the Launch, once (see above); its end of file
  /// before that means that no command will come, and the supervisor leaves.
  int launch_r;
  TreeWalk walk;
};

/// What to start. The caller keeps it, and all it points to, until the start channel has told how the
/// start went.
struct Launch {
  /// The program's full path, its argument list and environment (null-terminated arrays), and the
  /// working directory.
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  /// The open-file limit this program was started with, given back to the command; null to keep ours.
  const rlimit* open_files;
};

/// Starts the supervisor's guard, which starts the rest and waits for its Launch. Its process id, or the
/// errno value when it cannot be started. `stack` receives the memory the guard runs on: give it back
/// with release_supervisor_stack once the guard has been reaped (also when the start failed).
[[nodiscard]] std::expected<pid_t, int> start_supervisor(const Channels& channels, void*& stack);

/// Gives back the stack of a guard that has been reaped; nothing for null.
void release_supervisor_stack(void* stack);

}  // namespace tolvar::tools::shell::detail
