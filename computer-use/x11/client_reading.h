#pragma once
// What the process behind an X client shows of how far it has read, for programs that cannot answer a
// _NET_WM_PING (xterm, xev, Tk, plain Xlib).
//
// Xlib, XCB, Xt, GTK and Tk programs wait for events in poll, select or epoll on their X connection only
// once they have handled every event already read off it: a program whose every thread is asleep, one of
// them in such a wait on its X connection, with nothing unread on that connection, has handled every
// event the X server wrote to it. The X server may hold back what it could not write yet (the
// connection was full): so the process is looked at twice, with two round trips to the server between
// the looks (the first makes the server notice room on the connection, the second returns after it has
// written into it), and only a process that stayed asleep the same way all along, none of its threads
// having run, counts as having read (`judge`).
//
// A program that waits in such a call while its queue still holds events (one that, handling a key,
// waits on its connection for one particular reply) would be taken to have read the events behind.
// Looking needs /proc/PID/task/*/syscall and /proc/PID/mem, which the system shows only to a process
// that may trace the program (same user, not set-id, ptrace scope 0); otherwise the program gives no
// sign. The process ids come from the X server (X-Resource), which knows them for local clients only.

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "computer-use/x11/unix_socket_diag.h"

namespace tolvar::computer_use::x11 {

/// One look at one thread.
struct ThreadLook {
  pid_t tid = 0;
  /// Its state as /proc shows it: 'R' running, 'S' asleep, 'D' in uninterruptible wait, 'T' stopped, …
  char state = '?';
  /// How often it has been switched out so far: it changes whenever the thread runs.
  std::uint64_t switches = 0;
  /// It waits in poll, select or epoll for input on one of the process's X connections.
  bool waits_on_x = false;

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

  bool operator==(const ProcessLook&) const = default;
};

/// What two looks at a process, taken around two round trips to the X server, say of its reading.
enum class ClientSign {
  /// It has handled every event written to it before the first look.
  Read,
  /// It runs, or waits on something else, or has events unread: it may still be reading.
  Busy,
  /// It is stopped: it reads nothing until continued.
  Stopped,
  /// It cannot be looked at, or holds no connection to this X server: it gives no sign.
  NoSign,
};

[[nodiscard]] ClientSign judge(const ProcessLook& first, const ProcessLook& second);

class ProcessLooker {
 public:
  /// `server_name`: the address of the X server's socket (as UnixSocketInfo names it); `diag` must
  /// outlive this.
  ProcessLooker(const UnixSocketDiag& diag, std::string server_name)
      : m_diag(diag), m_server_name(std::move(server_name)) {}

  /// Looks at process `pid` through /proc.
  [[nodiscard]] ProcessLook look(pid_t pid) const;

 private:
  const UnixSocketDiag& m_diag;
  std::string m_server_name;
};

}  // namespace tolvar::computer_use::x11
