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
#include <optional>
#include <utility>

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

// The next message of the start channel; none once it has closed. The command may run before the
// channel closes and stop the supervisor's processes, who hold it open until they go on.
std::optional<SupervisorReport> read_start_report(int fd, pid_t guard) {
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int found = ::poll(&ready, 1, kContinueEveryMs);
    if (found > 0) return read_report(fd);
    if (found < 0 && errno != EINTR) return std::nullopt;
    continue_supervisor(guard);
  }
}

// How the start went, from the start channel: the command's process id once it runs, else the errno
// value. Started alone is not enough: the program may still fail to load. The channel's end after it is
// (its last write end closes when the program has been loaded); a report of the command's end cannot be
// mistaken for a failed start, as it comes on another pipe, however soon the command ends.
std::expected<pid_t, int> await_start(int fd, pid_t guard) {
  const std::optional<SupervisorReport> started = read_start_report(fd, guard);
  // Nothing at all: the supervisor went before it could start anything.
  if (!started) return std::unexpected(EIO);
  if (started->kind != Kind::Started)
    return std::unexpected(started->kind == Kind::StartFailed ? started->value : EIO);
  const std::optional<SupervisorReport> failed = read_start_report(fd, guard);
  if (failed) return std::unexpected(failed->kind == Kind::StartFailed ? failed->value : EIO);
  return started->value;
}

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
  Pipe pipes[5];
  for (int i = 0; i < 5; ++i) {
    auto made = make_channel(i == 4 ? Channel::Socket : Channel::Pipe);
    if (!made) {
      for (Pipe& open : pipes) {
        close_fd(open.read);
        close_fd(open.write);
      }
      return std::unexpected(made.error());
    }
    pipes[i] = *made;
  }
  auto& [out, err, start, reports, control] = pipes;

  // Everything the supervisor reads is laid out before it starts: it allocates nothing. It reads these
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
                              .stdout_w = out.write,
                              .stderr_w = err.write,
                              .start_w = start.write,
                              .reports_w = reports.write,
                              .control_r = control.read,
                              .walk = walk,
                              .open_files = open_files ? &*open_files : nullptr};

  ProcessTree tree;
  const std::expected<pid_t, int> guard = detail::start_supervisor(launch, tree.m_guard_stack);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(start.write);
  close_fd(reports.write);
  close_fd(control.read);

  // The reader takes what the pipes hold without blocking, and a pipe of 1 MiB (the most an ordinary
  // user may ask for) lets a fast writer go on while the reader is busy; both are best effort.
  for (const Pipe* pipe : {&out, &err}) {
    (void)::fcntl(pipe->read, F_SETFL, ::fcntl(pipe->read, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(pipe->read, F_SETPIPE_SZ, kOutputPipeSize);
  }
  tree.m_stdout = out.read;
  tree.m_stderr = err.read;
  tree.m_reports = reports.read;
  tree.m_control = control.write;
  if (!guard) {
    close_fd(start.read);
    return std::unexpected(guard.error());
  }
  tree.m_supervisor = *guard;

  const std::expected<pid_t, int> command = await_start(start.read, tree.m_supervisor);
  close_fd(start.read);
  if (!command) return std::unexpected(command.error());
  tree.m_command = *command;
  return tree;
}

ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : m_supervisor(std::exchange(other.m_supervisor, -1)),
      m_command(std::exchange(other.m_command, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)),
      m_stderr(std::exchange(other.m_stderr, -1)),
      m_reports(std::exchange(other.m_reports, -1)),
      m_control(std::exchange(other.m_control, -1)),
      m_guard_stack(std::exchange(other.m_guard_stack, nullptr)),
      m_kill_sent(other.m_kill_sent) {}

ProcessTree::~ProcessTree() {
  close_fd(m_control);
  if (m_supervisor > 0) wait_for(m_supervisor);
  // The guard ran on this stack, maybe in this program's memory; it has exited.
  detail::release_supervisor_stack(m_guard_stack);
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
