#pragma once
// What the program does to its own process at start: it takes its whole open-file limit and makes
// itself undumpable.

namespace tolvar::app::program {

/// Raises the soft open-file limit to the hard one. The windows' connections, the shell tool's pipes
/// and the web engine all draw on it, and the soft value is often 1,024 while the hard one is far
/// higher. A failure is logged; the program runs on with the lower limit. The programs it starts get
/// the old limit back (base/open_file_limit.h).
void raise_open_file_limit();

/// Marks the process undumpable. It holds the windows' tokens and the API keys: without this any
/// process of the same user (a shell command the user approved among them) could read them from
/// /proc/<pid>/mem or attach a debugger, and a crash would write them into a core file. Called before
/// any secret exists. A failure is logged.
///
/// What the shell tool starts is unaffected: the kernel makes a process dumpable again when it
/// executes a program (unless the program file is unreadable or set-user-ID). The tool's supervisor, a
/// fork that executes nothing, stays undumpable; it reads only its own /proc entries, which the kernel
/// allows a process whatever its state, and world-readable ones of the processes below it.
void make_undumpable();

}  // namespace tolvar::app::program
