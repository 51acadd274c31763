#pragma once
// ProcessTree: one command started so that every process it ever creates can be ended together, on Linux.
//
// The command is not started as a child of this program. A supervisor of two small processes is
// forked first, each of them a child subreaper (PR_SET_CHILD_SUBREAPER): every process below one that
// loses its parent (the background job of a shell that has exited, a daemon that forked twice and called
// setsid) is handed to it instead of to init, so the whole tree stays below them whatever sessions and
// process groups its members make.
//   - The guard, this program's child, in a session of its own: when asked, as soon as our end of its
//     control channel closes (the call is over, or this program died), or once the process below it has
//     gone, it kills every process below it, reaps them all, reports and exits.
//   - The command's parent, below the guard: starts the command in a session and process group of its
//     own, with standard input from /dev/null, standard output and standard error into two pipes, the
//     given environment and working directory and every signal at its default; reaps every process
//     handed to it and reports the command's end; leaves once the command has ended and nothing is left
//     below it (a command that started nothing in the background needs no kill).
// Either can be killed from outside, or by the command itself (kill -9 $PPID), without letting anything
// go: what the command's parent leaves is handed to the guard, which then ends it (and reports the
// command's end, when it reaps the command itself); when the guard goes, the command's parent is told
// (its parent-death signal) and ends the tree itself. Only both killed at once let the tree go.
// Being a subreaper is a property of a whole process, so it lives in the supervisor and never in this
// program: other code here (GLib, the web view) keeps waiting on its own children undisturbed, and
// what other children leave behind (a browser started by a launcher that forked twice) is none of ours.
//
// The supervisor is in place before the command's first instruction runs, so nothing the command starts
// can get out from under it in between. Its processes share this program's memory rather than copying
// it (a fork of a large program is most of what a call would cost), and make system calls only (no
// memory allocation, no locks, not even errno), as processes beside the threads of this program must:
// their code is supervisor.cpp, apart from this program's side here.
//
// The start is told on a channel of its own, by the process that becomes the command, before it loads
// the program: a command that kills its parent at once (kill -9 $PPID) has started all the same, and its
// end is reported as it came about.
//
// Every process started has to wait for a core before it first runs, and on a busy machine that wait is
// most of what a call costs before its command runs; the supervisor's two processes and the command are
// three such waits, one after the other. So, where the supervisor shares this program's memory, one is
// kept ready for the next call (a spare, made while a command gets its core): its two processes have set
// themselves up and wait for what to start, and a call that takes it starts only the command. One for
// the whole program, made by the first call and again by each call that takes it; a call that finds none
// (one beside another) starts its own, and so does one whose spare was killed while it waited.
//
// What the tree cannot hold: a process that changes its user (sudo) cannot be killed by us, and one that
// asks another service to start something (systemd-run, at) never was in the tree. The supervisor gives
// up on survivors after about two seconds and says how many there were.
//
//   auto tree = ProcessTree::start(spec);          // or the errno value of a failed start
//   ... read tree->stdout_fd(), stderr_fd() and the reports on reports_fd() (read_report) ...
//   tree->kill_tree();                             // later the report TreeEnded
//   tree->end_reported();                          // once it has been read (or not at all)
//   // the destructor ends what is left and waits for the supervisor (unless the end was reported)

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::tools::shell {

/// What to start.
struct ProcessSpec {
  /// The program's full path.
  std::filesystem::path program{};
  /// The argument list, its name (argv[0]) first.
  std::vector<std::string> args{};
  /// The whole environment, as "NAME=value" entries.
  std::vector<std::string> env{};
  /// The working directory.
  std::filesystem::path cwd{};
};

/// How the supervisor finds the processes below it when it ends the tree.
enum class TreeWalk {
  /// Each process's children lists (/proc/PID/task/TID/children), or the scan below where the kernel
  /// has no such lists.
  Auto,
  /// The parent of every process on the system (/proc/PID/stat).
  ProcScan,
};

/// One report of the supervisor. Started and StartFailed come on the start channel, which start reads
/// itself; the others are read from reports_fd().
struct SupervisorReport {
  enum class Kind : std::int32_t {
    /// The command's process is about to load its program; `value` is its process id.
    Started = 1,
    /// The command could not be started; `value` is the errno value.
    StartFailed = 2,
    /// The command's process ended; `value` is its wait status (as waitpid gives it).
    MainEnded = 3,
    /// Every process of the tree was killed and reaped (or none was left when the command ended);
    /// `value` is the number of those that could not be killed (0 when the tree is gone). The
    /// supervisor exits after it. The last report.
    TreeEnded = 4,
  };
  Kind kind{};
  std::int32_t value = 0;
};

/// Reads the next report from the reports pipe (blocking); none once the supervisor has gone.
[[nodiscard]] std::optional<SupervisorReport> read_report(int fd);

class ProcessTree {
 public:
  /// Starts the supervisor and, under it, the command; returns once the command runs (its program
  /// has been loaded). Fails with the errno value when a pipe, the supervisor or the command cannot be
  /// made (a missing program gives ENOENT, a missing working directory ENOENT or ENOTDIR).
  [[nodiscard]] static std::expected<ProcessTree, int> start(const ProcessSpec& spec,
                                                             TreeWalk walk = TreeWalk::Auto);

  ProcessTree(ProcessTree&& other) noexcept;
  ProcessTree& operator=(ProcessTree&&) = delete;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  /// Ends whatever is left of the tree (closing the control channel does that) and waits for the
  /// supervisor to exit.
  ~ProcessTree();

  /// Read ends of the command's standard output and standard error (non-blocking), and of the
  /// supervisor's reports. Owned by the tree; the caller reads them until the tree goes.
  int stdout_fd() const { return m_stdout; }
  int stderr_fd() const { return m_stderr; }
  int reports_fd() const { return m_reports; }

  /// The command's process id (also its process group and session id).
  pid_t command_pid() const { return m_command; }
  /// The guard's process id (also the process group of the supervisor's two processes).
  pid_t supervisor_pid() const { return m_supervisor; }

  /// Asks the supervisor to kill every process of the tree now; it answers with the report TreeEnded
  /// and exits. Asking again, or after the tree has ended by itself, does nothing.
  void kill_tree();

  /// Tells the tree that the report TreeEnded has been read: nothing of the tree runs any more, and the
  /// destructor leaves the supervisor to exit by itself (it is reaped beside the caller) instead of
  /// waiting for it.
  void end_reported() { m_end_reported = true; }

 private:
  ProcessTree() = default;

  pid_t m_supervisor = -1;
  pid_t m_command = -1;
  int m_stdout = -1;
  int m_stderr = -1;
  int m_reports = -1;
  int m_control = -1;
  // The stack the guard runs on, given back once it has exited.
  void* m_guard_stack = nullptr;
  bool m_kill_sent = false;
  bool m_end_reported = false;
};

}  // namespace tolvar::tools::shell
