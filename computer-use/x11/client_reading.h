#pragma once
// What the process behind an X client shows of how far it has read, for programs that cannot answer a
// _NET_WM_PING (xterm, xev, Tk, plain Xlib).
//
// A program with one thread, asleep in poll, select or epoll on its X connection, with nothing unread on
// that connection and nothing in Xlib's own queue (xlib_queue.h), has taken every event the X server
// wrote to it, and Xlib, Xt and Tk programs wait there only once they have handled what they took. The
// X server may hold back what it could not write yet (the connection was full): so the process is looked
// at twice, with two round trips to the server between the looks (the first makes the server notice
// room on the connection, the second returns after it has written into it), and only a process that
// stayed asleep the same way all along, none of its threads having run, counts as having read (`judge`).
// A wait that the kernel restarted after the program was stopped and continued counts as the wait it
// restarts, where the code that made it says which call that is.
//
// A program with more threads shows nothing of the kind: one thread may wait on the connection while
// another still handles what the first took. Only Tk on Tcl's event loop, whose notifier thread waits on
// the connection for a main thread that waits for events only once Tk has handled all it took (Tk's
// wish and tkinter), is known to be idle when both sleep there; the code that made each wait says so,
// and Tk's library must be loaded: a program of its own on Tcl's notifier may take its key events off
// the connection and handle them later.
//
// Still taken to have read: a program that moves its events into a queue of its own and sleeps on its
// connection before it has handled them. Looking needs /proc/PID/task/*/syscall and /proc/PID/mem, which
// the system shows only to a process that may trace the program (same user, not set-id, ptrace scope 0);
// otherwise the program gives no sign. The process ids come from the X server (X-Resource), which knows
// them for local clients only.

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "computer-use/x11/unix_socket_diag.h"
#include "computer-use/x11/xlib_queue.h"

namespace tolvar::computer_use::x11 {

/// What a thread asleep in a system call waits in.
enum class Wait {
  /// It is not asleep in a system call, or in one not told apart.
  None,
  /// poll, select or epoll, for input on one of the process's X connections.
  OnX,
  /// A futex: a lock or a condition.
  Futex,
  Other,
};

/// One look at one thread.
struct ThreadLook {
  pid_t tid = 0;
  /// Its state as /proc shows it: 'R' running, 'S' asleep, 'D' in uninterruptible wait, 'T' stopped, …
  char state = '?';
  /// How often it has been switched out so far: it changes whenever the thread runs.
  std::uint64_t switches = 0;
  Wait wait = Wait::None;
  /// The Tcl library's code made its wait (looked for in processes of more than one thread only).
  bool by_tcl = false;

  bool operator==(const ThreadLook&) const = default;
};

/// One look at a process.
struct ProcessLook {
  /// False when the process could not be looked at (gone, another user's, not traceable, too large).
  bool seen = false;
  std::vector<ThreadLook> threads{};
  /// Its descriptors connected to the X server.
  std::vector<int> x_fds{};
  /// Bytes waiting unread on those connections.
  std::uint64_t unread = 0;
  /// Xlib's queue of the receiving client's connection.
  EventQueue queue = EventQueue::Unknown;
  /// Tk's library is loaded (looked for in processes of more than one thread only).
  bool tk = false;

  bool operator==(const ProcessLook&) const = default;
};

/// What two looks at a process, taken around two round trips to the X server, say of its reading.
enum class ClientSign {
  /// It has handled every event written to it before the first look.
  Read,
  /// It runs, or waits on something else, or has events unread: it may still be reading.
  Busy,
  /// Events wait in its own queue: it handles them as it runs, or as further events wake it.
  Queued,
  /// It is stopped: it reads nothing until continued.
  Stopped,
  /// It cannot be looked at, holds no connection to this X server, has more threads than one and is no
  /// Tk program on Tcl's event loop, or its Xlib queue cannot be found: it gives no sign.
  NoSign,
};

[[nodiscard]] ClientSign judge(const ProcessLook& first, const ProcessLook& second);

class ProcessLooker {
 public:
  /// `server_name`: the address of the X server's socket (as UnixSocketInfo names it); `resource_mask`:
  /// the X server's resource id mask; `diag` must outlive this.
  ProcessLooker(const UnixSocketDiag& diag, std::string server_name, std::uint32_t resource_mask)
      : m_diag(diag), m_server_name(std::move(server_name)), m_queues(resource_mask) {}

  /// Looks at process `pid` through /proc, and at Xlib's queue of the client whose resources start at
  /// `client_base` (the receiving window's).
  [[nodiscard]] ProcessLook look(pid_t pid, std::uint32_t client_base);

 private:
  const UnixSocketDiag& m_diag;
  std::string m_server_name;
  XlibQueues m_queues;
};

}  // namespace tolvar::computer_use::x11
