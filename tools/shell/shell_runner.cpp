#include "tools/shell/shell_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/try.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/workspace_path.h"
#include "tools/shell/child_env.h"
#include "tools/shell/output_capture.h"
#include "tools/shell/process_tree.h"
#include "tools/shell/shell_args.h"
#include "tools/shell/shell_command.h"
#include "tools/shell/shell_tool.h"
#include "tools/tool_args.h"

namespace tolvar::tools::shell {
namespace {

using namespace std::chrono_literals;
using base::runtime::MonoTime;

// Output still in the pipes when the command has ended is read before the kill.
constexpr std::chrono::milliseconds kExitGrace = 300ms;
// After the kill the pipes close at once; this only bounds a tree that could not be killed.
constexpr std::chrono::milliseconds kKillGrace = 1s;
// One read takes up to a quarter of what a pipe holds (the tree's pipes hold 1 MiB where the system
// allows it), so a command that writes fast costs few system calls.
constexpr std::size_t kReadBuffer = 256 * 1024;

// What the reader thread and the runner share, behind one lock.
struct CallState {
  explicit CallState(CaptureLimits limits) : out(limits.stdout_limit), err(limits.stderr_limit) {}

  std::mutex mutex;
  std::condition_variable_any changed;
  OutputCapture out;
  OutputCapture err;
  // The tree once it runs; `start_done` once it runs or failed to start.
  const ProcessTree* tree = nullptr;
  bool start_done = false;
  // The command's wait status, once it has ended.
  std::optional<int> command_status;
  bool tree_ended = false;
  bool supervisor_gone = false;
  int open_streams = 2;
};

// Reads what the pipe `fd` (non-blocking) holds now into `capture`; false once the pipe has ended (end of
// file, or an error, which ends this pipe only).
bool drain_pipe(int fd, char* buffer, OutputCapture& capture, std::mutex& mutex) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, kReadBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) return false;
    {
      std::lock_guard lock(mutex);
      capture_append(capture, std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    // A read that did not fill the buffer has most likely emptied the pipe: poll instead of asking again.
    if (static_cast<std::size_t>(got) < kReadBuffer) return true;
  }
}

// Takes what the supervisor has reported into `state` (the command's end and the tree's come together,
// and are taken at once); false once the supervisor has gone.
bool take_reports(int fd, CallState& state) {
  SupervisorReport reports[4];
  ssize_t got;
  do {
    got = ::read(fd, reports, sizeof reports);
  } while (got < 0 && errno == EINTR);
  std::lock_guard lock(state.mutex);
  // Reports are written whole, a few at a time below PIPE_BUF, so a read gets whole ones.
  if (got <= 0 || got % static_cast<ssize_t>(sizeof(SupervisorReport)) != 0) {
    state.supervisor_gone = true;
    return false;
  }
  for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(SupervisorReport)); ++i) {
    if (reports[i].kind == SupervisorReport::Kind::MainEnded && !state.command_status)
      state.command_status = reports[i].value;
    else if (reports[i].kind == SupervisorReport::Kind::TreeEnded)
      state.tree_ended = true;
  }
  return true;
}

// Reads both pipes and the supervisor's reports until both pipes have ended and the supervisor has
// reported the end of the tree (or gone), or until `wake` becomes readable.
void read_output_streams(const ProcessTree& tree, CallState& state, int wake) {
  auto buffer = std::make_unique<char[]>(kReadBuffer);
  pollfd fds[4] = {{.fd = tree.stdout_fd(), .events = POLLIN, .revents = 0},
                   {.fd = tree.stderr_fd(), .events = POLLIN, .revents = 0},
                   {.fd = tree.reports_fd(), .events = POLLIN, .revents = 0},
                   {.fd = wake, .events = POLLIN, .revents = 0}};
  OutputCapture* captures[2] = {&state.out, &state.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].revents != 0) break;
    bool changed = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0 || drain_pipe(fds[i].fd, buffer.get(), *captures[i], state.mutex)) continue;
      fds[i].fd = -1;
      std::lock_guard lock(state.mutex);
      --state.open_streams;
      changed = true;
    }
    if (fds[2].revents != 0) {
      // Nothing comes after the end of the tree: once the pipes have ended too, there is nothing to wait
      // for, and the call need not wake this thread to be done with it.
      if (!take_reports(fds[2].fd, state) || state.tree_ended) fds[2].fd = -1;
      changed = true;
    }
    if (changed) state.changed.notify_all();
  }
}

// How the wait for the command ended.
namespace outcome {
struct Ended {
  int status;
};
struct WaitFailed {
  std::string text;
};
struct TimedOut {};
struct Cancelled {};
}  // namespace outcome
using ShellOutcome = std::variant<outcome::Ended, outcome::WaitFailed, outcome::TimedOut, outcome::Cancelled>;

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  if (abbreviation == nullptr) return fmt::format("signal {}", signal);
  return fmt::format("SIG{}", abbreviation);
}

// The status line and whether the output is an error.
std::pair<std::string, bool> status_line(const ShellOutcome& outcome, std::uint64_t timeout_s,
                                         double elapsed_s) {
  if (const auto* ended = std::get_if<outcome::Ended>(&outcome)) {
    if (WIFSIGNALED(ended->status))
      return {fmt::format("killed by {} ({:.1f} s)", signal_name(WTERMSIG(ended->status)), elapsed_s), true};
    const int code = WEXITSTATUS(ended->status);
    return {fmt::format("exit code {} ({:.1f} s)", code, elapsed_s), code != 0};
  }
  if (const auto* failed = std::get_if<outcome::WaitFailed>(&outcome))
    return {fmt::format("wait failed: {}", failed->text), true};
  if (std::holds_alternative<outcome::TimedOut>(outcome))
    return {fmt::format("timed out after {} s; the process tree was killed", timeout_s), true};
  return {"cancelled; the process tree was killed", true};
}

std::string result_text(const std::string& status, const std::string& out, const std::string& err) {
  std::string body;
  if (!out.empty()) {
    body = out;
    if (body.back() != '\n') body.push_back('\n');
  }
  if (!err.empty()) {
    body.append("[stderr]\n");
    body.append(err);
  }
  return fmt::format("{}\n{}", status, body.empty() ? "(no output)" : body);
}

bool names_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

MonoTime later(MonoTime from, std::chrono::nanoseconds step) {
  return step > MonoTime::max() - from ? MonoTime::max() : from + step;
}

// Tells the reader thread to stop reading. Should the pipe not be made, the reader stops when the pipes of
// the tree close, which the kill sees to.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(m_ends, O_CLOEXEC) != 0) m_ends[0] = m_ends[1] = -1;
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() {
    for (int fd : m_ends)
      if (fd >= 0) ::close(fd);
  }
  int read_end() const { return m_ends[0]; }
  void wake() const {
    if (m_ends[1] < 0) return;
    const ssize_t written = ::write(m_ends[1], "x", 1);
    (void)written;
  }

 private:
  int m_ends[2];
};

// What a call starts, once its arguments are read and checked.
struct PreparedCall {
  /// The interpreter's name, as messages show it.
  std::string program_name;
  ProcessSpec spec;
  std::uint64_t timeout_s = 0;
};

std::expected<PreparedCall, std::string> prepare_call(const records::ShellConfig& config,
                                                      const base::json::Value& args,
                                                      const AssessedTarget& target,
                                                      const ToolContext& context) {
  const std::string_view command = TRY(command_arg(args));
  const ShellKind kind = TRY(parse_shell_kind(string_arg(args, "shell"), default_shell_kind()));
  const std::uint64_t timeout_s = TRY(resolve_timeout(config.default_timeout_s, config.max_timeout_s, args));
  const ShellCwd cwd = TRY(resolve_shell_cwd(config, args, context.workspace_roots));
  // The user approved the command for the directory the assessment showed; should a link on the way
  // have changed since, nobody agreed to run it where it now leads.
  if (!target.path) return std::unexpected("`cwd` was not assessed before the call; nothing was done");
  if (*target.path != cwd.path)
    return std::unexpected(fmt::format(
        "`cwd` resolved to {} when the call was assessed but now resolves to {}; nothing was done",
        fs::path_text(*target.path), fs::path_text(cwd.path)));
  if (!names_directory(cwd.path))
    return std::unexpected(fmt::format("working directory does not exist: {}", fs::path_text(cwd.path)));

  const ShellCommandLine line = build_shell_command(kind, command);
  PreparedCall call{.program_name = line.program, .spec = {.cwd = cwd.path}, .timeout_s = timeout_s};
  std::optional<std::string> path_value;
  for (EnvVar& var : child_env_vars(start_up_file_variables(kind))) {
    if (var.name == "PATH") path_value = var.value;
    call.spec.env.push_back(var.name + "=" + var.value);
  }
  auto program = resolve_program(line.program, path_value);
  if (!program)
    return std::unexpected(
        fmt::format("failed to start {}: {}", line.program, base::os_error_text(program.error())));
  call.spec.program = std::move(*program);
  call.spec.args.push_back(line.program);
  call.spec.args.insert(call.spec.args.end(), line.args.begin(), line.args.end());
  return call;
}

// Waits for the command to end, for its time limit or for the token, and lets the pipes run dry for a
// moment after a command that ended.
ShellOutcome wait_for_command(base::runtime::MonotonicClock& clock, CallState& state, std::stop_token token,
                              std::uint64_t timeout_s) {
  std::unique_lock lock(state.mutex);
  const MonoTime deadline = later(clock.now(), std::chrono::seconds(timeout_s));
  // The command's end is looked at first: one that has ended wins over a deadline or a stop that came
  // at the same time, and its own result is reported.
  auto waited = clock.wait_until(state.changed, lock, std::move(token), deadline,
                                 [&] { return state.command_status.has_value() || state.supervisor_gone; });
  if (!waited)
    return waited.error() == base::runtime::WaitError::Cancelled ? ShellOutcome(outcome::Cancelled{})
                                                                 : ShellOutcome(outcome::TimedOut{});
  if (!state.command_status) return outcome::WaitFailed{"the process supervisor ended unexpectedly"};
  (void)clock.wait_until(state.changed, lock, {}, later(clock.now(), kExitGrace),
                         [&] { return state.open_streams == 0; });
  return outcome::Ended{*state.command_status};
}

// Kills the tree and waits until its pipes have closed and the supervisor has reported (at most the
// kill grace, should something of the tree survive).
void end_tree(base::runtime::MonotonicClock& clock, ProcessTree& tree, CallState& state) {
  std::unique_lock lock(state.mutex);
  // A command that left nothing behind has ended its tree already.
  if (!state.tree_ended && !state.supervisor_gone) {
    lock.unlock();
    tree.kill_tree();
    lock.lock();
  }
  (void)clock.wait_until(state.changed, lock, {}, later(clock.now(), kKillGrace), [&] {
    return state.open_streams == 0 && (state.tree_ended || state.supervisor_gone);
  });
}

}  // namespace

ToolOutput run_shell_command(const ShellTool& tool, const base::json::Value& args,
                             const AssessedTarget& target, const ToolContext& context,
                             std::stop_token token) {
  auto call = prepare_call(tool.config(), args, target, context);
  if (!call) return tool_error(std::move(call).error());

  // The last look before anything starts: a stopped run or a latched emergency stop starts nothing.
  const ShellRuntime& runtime = tool.runtime();
  if (runtime.emergency_stop_latched && runtime.emergency_stop_latched())
    return tool_error("emergency stop is active; the command was not started");
  if (token.stop_requested()) return tool_error("cancelled; the command was not started");

  base::runtime::MonotonicClock& clock = *runtime.clock;
  const MonoTime start = clock.now();
  CallState state(capture_limits(tool.config().output_cap_bytes));
  WakePipe wake;
  // The reader starts first: a new thread may wait for a core as long as the command does, and both
  // wait at the same time so. It goes before the tree does.
  std::optional<std::expected<ProcessTree, int>> started;
  std::jthread reader([&](std::stop_token stop) {
    const ProcessTree* tree = nullptr;
    {
      std::unique_lock lock(state.mutex);
      if (!state.changed.wait(lock, stop, [&] { return state.start_done; })) return;
      tree = state.tree;
    }
    if (tree != nullptr) read_output_streams(*tree, state, wake.read_end());
  });
  auto& tree = started.emplace(ProcessTree::start(call->spec));
  {
    std::lock_guard lock(state.mutex);
    state.tree = tree ? &*tree : nullptr;
    state.start_done = true;
  }
  state.changed.notify_all();
  if (!tree) {
    reader.join();
    return tool_error(
        fmt::format("failed to start {}: {}", call->program_name, base::os_error_text(tree.error())));
  }

  const ShellOutcome outcome = wait_for_command(clock, state, std::move(token), call->timeout_s);
  end_tree(clock, *tree, state);
  wake.wake();
  reader.join();
  if (state.tree_ended) tree->end_reported();
  const double elapsed = std::chrono::duration<double>(clock.now() - start).count();

  const auto [status, is_error] = status_line(outcome, call->timeout_s, elapsed);
  const std::string text =
      result_text(status, render_capped_output(state.out), render_capped_output(state.err));
  return is_error ? tool_error(text) : tool_text(text);
}

}  // namespace tolvar::tools::shell
