#include "tools/shell/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/open_file_limit.h"
#include "tools/shell/supervisor.h"

namespace tolvar::tools::shell {
namespace {

using Kind = SupervisorReport::Kind;

constexpr int kOutputPipeSize = 1 << 20;

// Gives `fd` a number above 2, so that the supervisor never mixes it up with a standard stream.
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

// A pipe, or for the control channel a connected pair of sockets: a write to a socket whose reader has
// gone can be told not to raise SIGPIPE (MSG_NOSIGNAL), which would end this program; a pipe cannot.
enum class Channel { Pipe, Socket };

std::expected<Pipe, int> make_channel(Channel channel) {
  int ends[2];
  const int made = channel == Channel::Pipe ? ::pipe2(ends, O_CLOEXEC)
                                            : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  if (made != 0) return std::unexpected(errno);
  Pipe pipe{.read = above_standard(ends[0]), .write = above_standard(ends[1])};
  if (pipe.read < 0 || pipe.write < 0) {
    const int error = errno;
    if (pipe.read >= 0) ::close(pipe.read);
    if (pipe.write >= 0) ::close(pipe.write);
    return std::unexpected(error);
  }
  return pipe;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The command can stop the supervisor's processes (kill -STOP $PPID) at any moment, also again right
// after being continued; whoever waits for the supervisor continues them every few milliseconds until
// it has done what is waited for, so that no wait of ours depends on the command's good will. Both are
// in the guard's process group, which nobody else can join (it is in a session of its own) and whose
// number stays taken until we have reaped the guard.
constexpr int kContinueEveryMs = 20;

void continue_supervisor(pid_t guard) {
  ::kill(-guard, SIGCONT);
}

// Waits for the guard to exit and reaps it: on its process descriptor, which becomes readable the moment
// it exits, or where the kernel has none by looking every millisecond.
void wait_for(pid_t guard) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, guard, 0));
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(guard, &status, WNOHANG);
    if (got == guard || (got < 0 && errno != EINTR)) break;
    continue_supervisor(guard);
    pollfd exited{.fd = pidfd, .events = POLLIN, .revents = 0};
    (void)::poll(&exited, pidfd >= 0 ? 1 : 0, pidfd >= 0 ? kContinueEveryMs : 1);
  }
  if (pidfd >= 0) ::close(pidfd);
}

// Waits until the start channel has closed. The command may run before it closes and stop the
// supervisor's processes, who hold it open until they go on; and the process that becomes the command,
// in a process group of its own from before it knows its command, may have been stopped while it
// waited (it tells its id on the launch channel, `launch`). What was written on the start channel is
// not waited for: the process that becomes the command writes just before it loads its program, and to
// wake this thread then would take the core it is about to load the program on.
void await_closed(int fd, pid_t guard, int launch) {
  pid_t command = 0;
  for (;;) {
    // No event asked for: only the end (or an error) ends the wait.
    pollfd closed{.fd = fd, .events = 0, .revents = 0};
    const int found = ::poll(&closed, 1, kContinueEveryMs);
    if (found > 0 || (found < 0 && errno != EINTR)) return;
    continue_supervisor(guard);
    // While the channel is open, the process that holds it (and told its id) lives.
    if (command == 0 && ::recv(launch, &command, sizeof command, MSG_DONTWAIT) != sizeof command) command = 0;
    if (command > 0) ::kill(-command, SIGCONT);
  }
}

// How the start went, from the start channel once it has closed: the command's process id once it
// runs, else the errno value, or none when nothing was said (nothing was started). Started alone is
// not enough: the program may still fail to load, which StartFailed after it tells. The channel closes
// when its last write end does, as the command's program is loaded; a report of the command's end
// cannot be mistaken for a failed start, as it comes on another pipe, however soon the command ends.
std::expected<pid_t, std::optional<int>> await_start(int fd, pid_t guard, int launch) {
  await_closed(fd, guard, launch);
  const std::optional<SupervisorReport> started = read_report(fd);
  if (!started) return std::unexpected(std::nullopt);
  if (started->kind != Kind::Started)
    return std::unexpected(started->kind == Kind::StartFailed ? started->value : EIO);
  const std::optional<SupervisorReport> failed = read_report(fd);
  if (failed) return std::unexpected(failed->kind == Kind::StartFailed ? failed->value : EIO);
  return started->value;
}

// Reaps a guard whose tree has ended and gives back its stack. The guard leaves by itself once the tree
// has ended and our side of the control channel is closed; on a busy machine it may wait a while for a
// core to do so, and nobody need wait with it: where it has not left yet, a thread of its own waits.
void release_later(pid_t guard, void* stack) {
  int status = 0;
  if (::waitpid(guard, &status, WNOHANG) != guard) {
    try {
      std::thread([guard, stack] {
        wait_for(guard);
        detail::release_supervisor_stack(stack);
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: wait here.
      wait_for(guard);
    }
  }
  detail::release_supervisor_stack(stack);
}

// A supervisor that runs and waits for its command, with our ends of its channels.
struct Waiting {
  pid_t guard = -1;
  void* guard_stack = nullptr;
  TreeWalk walk = TreeWalk::Auto;
  int stdout_r = -1;
  int stderr_r = -1;
  int start_r = -1;
  int reports_r = -1;
  int control_w = -1;
  int launch_w = -1;
};

// Lets a waiting supervisor go: without a command, it leaves as soon as its channels close.
void discard(Waiting& waiting) {
  close_fd(waiting.launch_w);
  close_fd(waiting.control_w);
  if (waiting.guard > 0) wait_for(waiting.guard);
  detail::release_supervisor_stack(waiting.guard_stack);
  waiting.guard_stack = nullptr;
  for (int* fd : {&waiting.stdout_r, &waiting.stderr_r, &waiting.start_r, &waiting.reports_r})
    close_fd(*fd);
}

// Starts a supervisor that waits for its command. Where its processes do not share our memory, the
// Launch it will be sent must be laid out already.
std::expected<Waiting, int> start_waiting(TreeWalk walk) {
  constexpr int kChannels = 6;
  Pipe pipes[kChannels];
  for (int i = 0; i < kChannels; ++i) {
    auto made = make_channel(i >= 4 ? Channel::Socket : Channel::Pipe);
    if (!made) {
      for (Pipe& open : pipes) {
        close_fd(open.read);
        close_fd(open.write);
      }
      return std::unexpected(made.error());
    }
    pipes[i] = *made;
  }
  auto& [out, err, start, reports, control, launch] = pipes;
  const detail::Channels channels{.stdout_w = out.write,
                                  .stderr_w = err.write,
                                  .start_w = start.write,
                                  .reports_w = reports.write,
                                  .control_r = control.read,
                                  .launch_r = launch.read,
                                  .walk = walk};
  Waiting waiting{.walk = walk,
                  .stdout_r = out.read,
                  .stderr_r = err.read,
                  .start_r = start.read,
                  .reports_r = reports.read,
                  .control_w = control.write,
                  .launch_w = launch.write};
  const std::expected<pid_t, int> guard = detail::start_supervisor(channels, waiting.guard_stack);
  for (int* fd : {&out.write, &err.write, &start.write, &reports.write, &control.read, &launch.read})
    close_fd(*fd);
  if (!guard) {
    discard(waiting);
    return std::unexpected(guard.error());
  }
  waiting.guard = *guard;
  // The reader takes what the pipes hold without blocking, and a pipe of 1 MiB (the most an ordinary
  // user may ask for) lets a fast writer go on while the reader is busy; both are best effort.
  for (int fd : {waiting.stdout_r, waiting.stderr_r}) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(fd, F_SETPIPE_SZ, kOutputPipeSize);
  }
  return waiting;
}

// Starting a supervisor takes three processes, one after the other, each of which has to wait for a
// core before it runs: on a busy machine most of what a call costs before its command runs. So, where a
// supervisor can be given its command once it runs, one is kept ready for the next call: a call takes
// it and starts only the command, and makes the next while its command runs. One for the whole
// program; a call that finds none (the first, or one beside another) starts its own.
class Spare {
 public:
  static std::optional<Waiting> take() {
    std::optional<Waiting> waiting;
    {
      std::lock_guard lock(mutex());
      waiting = std::exchange(slot(), std::nullopt);
    }
    // A guard that has gone (someone killed it while it waited) would leave the command unwatched.
    int status = 0;
    if (waiting && ::waitpid(waiting->guard, &status, WNOHANG) != 0) {
      discard(*waiting);
      return std::nullopt;
    }
    return waiting;
  }

  // Makes one ready, unless one is.
  static void refill() {
    {
      std::lock_guard lock(mutex());
      if (slot()) return;
    }
    std::expected<Waiting, int> made = start_waiting(TreeWalk::Auto);
    if (!made) return;
    {
      std::lock_guard lock(mutex());
      if (!slot()) {
        slot() = *made;
        return;
      }
    }
    discard(*made);
  }

 private:
  // Never destroyed: at the program's end its channels close with the program, and it leaves.
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::optional<Waiting>& slot() {
    static auto* waiting = new std::optional<Waiting>;
    return *waiting;
  }
};

}  // namespace

std::optional<SupervisorReport> read_report(int fd) {
  SupervisorReport message;
  ssize_t got;
  do {
    got = ::read(fd, &message, sizeof message);
  } while (got < 0 && errno == EINTR);
  // Reports are written whole in one write below PIPE_BUF, so a read gets whole ones.
  if (got != static_cast<ssize_t>(sizeof message)) return std::nullopt;
  return message;
}

std::expected<ProcessTree, int> ProcessTree::start(const ProcessSpec& spec, TreeWalk walk) {
  // What to start, laid out before any supervisor that may be given it starts; the supervisor reads it
  // until the command runs, and this function returns only after that.
  std::vector<char*> argv;
  for (const std::string& arg : spec.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : spec.env)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::optional<rlimit> open_files = base::started_open_file_limit();
  const detail::Launch launch{.program = spec.program.c_str(),
                              .argv = argv.data(),
                              .envp = envp.data(),
                              .cwd = spec.cwd.c_str(),
                              .open_files = open_files ? &*open_files : nullptr};
  const detail::Launch* const address = &launch;
  const bool spares = detail::kSupervisorSharesMemory && walk == TreeWalk::Auto;

  // A spare that went before it could start anything (someone killed it while it waited) leaves room for
  // a second try; the command never ran.
  for (int attempt = 0;; ++attempt) {
    std::optional<Waiting> spare = spares ? Spare::take() : std::nullopt;
    const bool from_spare = spare.has_value();
    std::expected<Waiting, int> waiting = from_spare ? std::move(*spare) : start_waiting(walk);
    if (!waiting) return std::unexpected(waiting.error());

    ProcessTree tree;
    tree.m_supervisor = waiting->guard;
    tree.m_guard_stack = waiting->guard_stack;
    tree.m_stdout = waiting->stdout_r;
    tree.m_stderr = waiting->stderr_r;
    tree.m_reports = waiting->reports_r;
    tree.m_control = waiting->control_w;
    // From here the tree ends the supervisor, whatever happens.
    ssize_t sent;
    do {
      sent = ::send(waiting->launch_w, &address, sizeof address, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const bool handed_over = sent == static_cast<ssize_t>(sizeof address);
    const int send_error = errno;
    // The next call's supervisor starts while this command gets a core and loads its program.
    if (spares) Spare::refill();
    std::expected<pid_t, std::optional<int>> command =
        handed_over ? await_start(waiting->start_r, tree.m_supervisor, waiting->launch_w)
                    : std::unexpected(std::optional<int>(send_error));
    close_fd(waiting->launch_w);
    close_fd(waiting->start_r);
    if (command) {
      tree.m_command = *command;
      return tree;
    }
    const bool nothing_started = !handed_over || !command.error().has_value();
    if (from_spare && nothing_started && attempt == 0) continue;
    return std::unexpected(command.error().value_or(EIO));
  }
}

ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : m_supervisor(std::exchange(other.m_supervisor, -1)),
      m_command(std::exchange(other.m_command, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)),
      m_stderr(std::exchange(other.m_stderr, -1)),
      m_reports(std::exchange(other.m_reports, -1)),
      m_control(std::exchange(other.m_control, -1)),
      m_guard_stack(std::exchange(other.m_guard_stack, nullptr)),
      m_kill_sent(other.m_kill_sent),
      m_end_reported(other.m_end_reported) {}

ProcessTree::~ProcessTree() {
  close_fd(m_control);
  if (m_supervisor > 0 && m_end_reported) {
    release_later(m_supervisor, m_guard_stack);
  } else {
    if (m_supervisor > 0) wait_for(m_supervisor);
    // The guard ran on this stack, maybe in this program's memory; it has exited.
    detail::release_supervisor_stack(m_guard_stack);
  }
  close_fd(m_stdout);
  close_fd(m_stderr);
  close_fd(m_reports);
}

void ProcessTree::kill_tree() {
  if (m_kill_sent || m_control < 0) return;
  m_kill_sent = true;
  continue_supervisor(m_supervisor);
  const char request = 'k';
  ssize_t written;
  do {
    written = ::send(m_control, &request, 1, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  // Should the write fail, closing the pipe asks the same.
  if (written != 1) close_fd(m_control);
}

}  // namespace tolvar::tools::shell
