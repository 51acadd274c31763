#include "computer-use/x11/client_reading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "computer-use/x11/proc_files.h"
#include "computer-use/x11/process_memory.h"

namespace tolvar::computer_use::x11 {
namespace {

// Bounds on what one look reads, against a process of a great many threads or descriptors: beyond them
// the process gives no sign. A look runs while input waits (an emergency stop's release among it); the
// programs looked at, which cannot answer pings, are small ones.
constexpr std::size_t kMaxThreads = 64;
constexpr std::size_t kMaxDescriptors = 1024;
constexpr std::size_t kMaxSockets = 64;
// The most descriptors a wait's set is read for: 8 KiB of pollfd entries or select bits at most.
constexpr std::uint64_t kMaxPolled = 1024;
constexpr std::uint64_t kMaxSelected = 65536;

// The whole of a small /proc file (its first 16 KiB); none when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
  return read_proc_file(path, 16384);
}

// The numeric entries of a /proc folder, at most `limit` + 1 of them (one more tells it went on).
std::vector<long> numbered_entries(const std::string& path, std::size_t limit) {
  std::vector<long> out;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    long number = 0;
    const std::string_view name = entry->d_name;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    out.push_back(number);
    if (out.size() > limit) break;
  }
  ::closedir(dir);
  return out;
}

// The value of `key` in a /proc status file ("voluntary_ctxt_switches:\t12").
std::optional<std::uint64_t> status_value(std::string_view status, std::string_view key) {
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
  return proc_number(rest);
}

bool polls_for_input(const ProcessMemory& memory, std::uint64_t fds, std::uint64_t count,
                     const std::vector<int>& x_fds) {
  if (count == 0 || count > kMaxPolled) return false;
  std::vector<pollfd> entries(count);
  if (!memory.read(fds, entries.data(), entries.size() * sizeof(pollfd))) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const pollfd& entry) {
    return (entry.events & POLLIN) != 0 && std::find(x_fds.begin(), x_fds.end(), entry.fd) != x_fds.end();
  });
}

bool selects_for_input(const ProcessMemory& memory, std::uint64_t count, std::uint64_t read_set,
                       const std::vector<int>& x_fds) {
  if (count == 0 || count > kMaxSelected) return false;
  constexpr std::uint64_t kBits = 8 * sizeof(unsigned long);
  std::vector<unsigned long> words((count + kBits - 1) / kBits);
  if (!memory.read(read_set, words.data(), words.size() * sizeof(unsigned long))) return false;
  return std::any_of(x_fds.begin(), x_fds.end(), [&](int fd) {
    const auto bit = static_cast<std::uint64_t>(fd);
    return bit < count && (words[bit / kBits] >> (bit % kBits) & 1UL) != 0;
  });
}

// Whether epoll instance `epfd` of `pid` watches one of `x_fds` for input: its fdinfo lists what it
// watches ("tfd:        3 events:       19 data: …", the events in hexadecimal).
bool epoll_watches(pid_t pid, std::uint64_t epfd, const std::vector<int>& x_fds) {
  const auto info = read_small(fmt::format("/proc/{}/fdinfo/{}", pid, epfd));
  if (!info) return false;
  std::string_view rest = *info;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with("tfd:")) continue;
    auto field = [&](std::string_view key) -> std::string_view {
      const std::size_t at = line.find(key);
      if (at == std::string_view::npos) return {};
      std::string_view value = line.substr(at + key.size());
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      return value.substr(0, value.find(' '));
    };
    const auto fd = proc_number(field("tfd:"));
    const auto events = proc_number(field("events:"), 16);
    if (fd && events && (*events & EPOLLIN) &&
        std::find(x_fds.begin(), x_fds.end(), static_cast<int>(*fd)) != x_fds.end())
      return true;
  }
  return false;
}

// What the blocked call waits in. A call that the kernel restarts after a stop (restart_syscall) is the
// call it restarts, with that call's arguments still in place, where the code before it says which.
Wait wait_of(pid_t pid, const ProcessMemory& memory, BlockedCall call, const std::vector<int>& x_fds) {
  if (call.number == SYS_restart_syscall) {
    const auto restarted = memory.restarted_call(call.pc);
    if (!restarted) return Wait::Other;
    call.number = *restarted;
  }
  const auto& a = call.args;
  switch (call.number) {
#ifdef SYS_poll
    case SYS_poll:
#endif
    case SYS_ppoll:
      return polls_for_input(memory, a[0], a[1], x_fds) ? Wait::OnX : Wait::Other;
#ifdef SYS_select
    case SYS_select:
#endif
    case SYS_pselect6:
      return selects_for_input(memory, a[0], a[1], x_fds) ? Wait::OnX : Wait::Other;
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_epoll_pwait:
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
      return epoll_watches(pid, a[0], x_fds) ? Wait::OnX : Wait::Other;
    case SYS_futex:
#ifdef SYS_futex_waitv
    case SYS_futex_waitv:
#endif
      return Wait::Futex;
    default:
      return Wait::Other;
  }
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

// Whether `path` is a file of the Tcl library ("/usr/lib/x86_64-linux-gnu/libtcl8.6.so"), or of Tk, which
// Tk 9 names after Tcl ("libtcl9tk9.0.so").
bool is_tcl(std::string_view path) {
  return file_name(path).starts_with("libtcl");
}

// Whether `path` is Tk's library: "libtk8.6.so", "libtcl9tk9.0.so".
bool is_tk(std::string_view path) {
  const std::string_view name = file_name(path);
  const bool versioned = name.size() > 5 && name.starts_with("libtk") && name[5] >= '0' && name[5] <= '9';
  return versioned || name.starts_with("libtcl9tk");
}

}  // namespace

ClientSign judge(const ProcessLook& first, const ProcessLook& second) {
  if (!first.seen || !second.seen || first.x_fds.empty() || second.x_fds.empty()) return ClientSign::NoSign;
  for (const ProcessLook* look : {&first, &second}) {
    for (const ThreadLook& thread : look->threads)
      if (thread.state == 'T' || thread.state == 't') return ClientSign::Stopped;
  }
  if (first.queue == EventQueue::Holding || second.queue == EventQueue::Holding) return ClientSign::Queued;
  // A queue caught changing was read while the program ran.
  if (first.queue == EventQueue::Changing || second.queue == EventQueue::Changing) return ClientSign::Busy;
  if (first.unread > 0 || second.unread > 0 || first.threads.size() != second.threads.size())
    return ClientSign::Busy;
  for (std::size_t i = 0; i < first.threads.size(); ++i) {
    const ThreadLook& before = first.threads[i];
    const ThreadLook& after = second.threads[i];
    // Asleep in both looks without having run in between: the same sleep all along.
    if (before.tid != after.tid || before.state != 'S' || after.state != 'S' ||
        before.switches != after.switches || before.wait != after.wait || before.by_tcl != after.by_tcl)
      return ClientSign::Busy;
  }
  if (first.queue != EventQueue::Empty || second.queue != EventQueue::Empty) return ClientSign::NoSign;
  const std::vector<ThreadLook>& threads = second.threads;
  const auto on_x = [](const ThreadLook& t) { return t.wait == Wait::OnX; };
  if (threads.size() == 1) return on_x(threads.front()) ? ClientSign::Read : ClientSign::Busy;
  // More threads: only Tk's, with Tcl's notifier on the connection and Tcl's waits for events elsewhere,
  // show that. Without Tk, what Tcl's notifier woke the program for may lie in a list of its own.
  if (!first.tk || !second.tk ||
      !std::all_of(threads.begin(), threads.end(), [](const ThreadLook& t) { return t.by_tcl; }))
    return ClientSign::NoSign;
  const bool idle = std::all_of(threads.begin(), threads.end(),
                                [&](const ThreadLook& t) { return on_x(t) || t.wait == Wait::Futex; });
  return idle && std::any_of(threads.begin(), threads.end(), on_x) ? ClientSign::Read : ClientSign::Busy;
}

ProcessLook ProcessLooker::look(pid_t pid, std::uint32_t client_base) {
  ProcessLook look;
  if (pid <= 0) return look;
  const std::string proc = fmt::format("/proc/{}", pid);

  // Its connections to the X server, and what waits unread on them.
  const std::vector<long> fds = numbered_entries(proc + "/fd", kMaxDescriptors);
  if (fds.empty() || fds.size() > kMaxDescriptors) return look;
  std::size_t sockets = 0;
  for (const long fd : fds) {
    std::array<char, 64> target{};
    const ssize_t length =
        ::readlink(fmt::format("{}/fd/{}", proc, fd).c_str(), target.data(), target.size() - 1);
    if (length <= 0) continue;
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    if (++sockets > kMaxSockets) return look;
    const auto inode = proc_number(link.substr(8, link.size() - 9));
    if (!inode) continue;
    const auto socket = m_diag.query(static_cast<std::uint32_t>(*inode));
    if (!socket || socket->peer == 0) continue;
    const auto server_end = m_diag.query(socket->peer);
    if (!server_end || server_end->name != m_server_name) continue;
    look.x_fds.push_back(static_cast<int>(fd));
    look.unread += socket->unread;
  }
  std::sort(look.x_fds.begin(), look.x_fds.end());

  const std::optional<ProcessMemory> memory = ProcessMemory::open(pid);
  if (!memory) return look;
  std::vector<long> tids = numbered_entries(proc + "/task", kMaxThreads);
  if (tids.empty() || tids.size() > kMaxThreads) return look;
  std::sort(tids.begin(), tids.end());
  std::vector<std::optional<BlockedCall>> calls;
  for (const long tid : tids) {
    const std::string task = fmt::format("{}/task/{}", proc, tid);
    const auto stat = read_small(task + "/stat");
    const auto status = read_small(task + "/status");
    const auto syscall = read_small(task + "/syscall");
    // A thread that ended meanwhile is left out; one that cannot be looked at leaves the process unseen.
    if (!stat || !status || (!syscall && ::access(task.c_str(), F_OK) != 0)) continue;
    if (!syscall) return look;
    const std::size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size()) return look;
    ThreadLook thread{.tid = static_cast<pid_t>(tid), .state = (*stat)[paren + 2]};
    thread.switches = status_value(*status, "\nvoluntary_ctxt_switches:").value_or(0) +
                      status_value(*status, "\nnonvoluntary_ctxt_switches:").value_or(0);
    std::optional<BlockedCall> call = parse_blocked_call(*syscall);
    if (call && thread.state == 'S') thread.wait = wait_of(pid, *memory, *call, look.x_fds);
    look.threads.push_back(thread);
    calls.push_back(call);
  }
  // Which code made each wait, and whether Tk is there, is asked only where it decides anything: of more
  // threads than one.
  if (look.threads.size() > 1) {
    look.tk = std::any_of(memory->mappings().begin(), memory->mappings().end(),
                          [](const Mapping& mapping) { return is_tk(mapping.path); });
    for (std::size_t i = 0; i < look.threads.size(); ++i) {
      ThreadLook& thread = look.threads[i];
      if (calls[i] && (thread.wait == Wait::OnX || thread.wait == Wait::Futex))
        thread.by_tcl = is_tcl(memory->caller(calls[i]->sp, calls[i]->pc));
    }
  }
  if (!look.x_fds.empty()) look.queue = m_queues.queue(pid, *memory, look.x_fds, client_base);
  look.seen = true;
  return look;
}

}  // namespace tolvar::computer_use::x11
