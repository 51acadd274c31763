#pragma once
// The supervisor of a process tree (process_tree.h): the code of its two processes and the one call of
// this program that starts them.
//
// The supervisor's processes run beside the threads of this program, sharing its memory where they can
// (see supervisor.cpp): another thread may hold the allocator's or any other lock at the moment they
// start. So everything in supervisor.cpp but `start_supervisor` and `release_supervisor_stack` makes
// system calls only, on memory of its own stack or from mmap: no allocation, no lock, no C library call
// (not even errno), no exception. What the supervisor must know is laid out by the caller beforehand, in
// a Launch.
//
// What the supervisor tells the caller comes as SupervisorReport messages on two pipes:
//   - the start channel (`start_w`): Started with the command's process id, written by the process
//     that becomes the command just before it loads the program, and StartFailed with the errno value of
//     whatever failed on the way, also after Started when the program could not be loaded. The channel
//     closes once nobody can write to it any more: the command loaded its program (the write end closes
//     on exec) and both supervising processes have let go of their copies. Started followed by the end
//     of the channel therefore means that the command runs, however soon it ends or kills its parent.
//   - the reports (`reports_w`): MainEnded and TreeEnded, as process_tree.h describes them.

#include <sys/resource.h>
#include <sys/types.h>

#include <expected>

#include "tools/shell/process_tree.h"

namespace tolvar::tools::shell::detail {

/// Everything the supervisor reads, laid out by the caller before it starts. The descriptors are above 2
/// and close on exec; the supervisor keeps these and closes every other descriptor it inherited.
struct Launch {
  /// The program's full path, its argument list and environment (null-terminated arrays), and the
  /// working directory.
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  /// Write ends of the command's standard output and standard error.
  int stdout_w;
  int stderr_w;
  /// Write ends of the start channel and of the reports.
  int start_w;
  int reports_w;
  /// Read end of the control channel: a byte asks for the tree's end, and so does its end of file.
  int control_r;
  TreeWalk walk;
  /// The open-file limit this program was started with, given back to the command; null to keep ours.
  const rlimit* open_files;
};

/// Starts the supervisor's guard, which starts the rest. Its process id, or the errno value when it
/// cannot be started. `stack` receives the memory the guard runs on: give it back with
/// release_supervisor_stack once the guard has been reaped (also when the start failed).
[[nodiscard]] std::expected<pid_t, int> start_supervisor(const Launch& launch, void*& stack);

/// Gives back the stack of a guard that has been reaped; nothing for null.
void release_supervisor_stack(void* stack);

}  // namespace tolvar::tools::shell::detail
