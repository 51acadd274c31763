// load_session through the bridge against the sqlite3 program reading the same stored texts.
//
// A data folder holds one session of 5,000 messages as a run leaves them (user texts, assistant answers
// with tool calls and usage, tool results with a few KiB of file text, now and then a screenshot). The
// program itself (tolvar-agent --headless over that data folder) is asked for it as its main window asks:
// POST /ipc/load_session with the window's token, through an HTTP client (libcurl, as base/http drives
// it) that reads the whole reply. The peers are the sqlite3 program, started afresh each time and read
// through a pipe: once reading the session's stored texts in order, one to a line (the least it does to
// hand out the same bytes: the anchor), once joining them into the very array the command answers with
// (checked to be the same bytes). Runs alternate; the medians of 15 are printed with the ratios (target:
// at most 1 against the anchor), and for reference the peers' figure without their start-up (an empty
// query timed the same way), the command answered in this process without the bridge, the store's part
// of it, and the time of reading every message and writing it again, which the command did before it
// copied the stored texts.
//
//   cmake --build build/bench --target bench_load_session tolvar-agent &&
//   build/bench/bench/bench_load_session

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_layer.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "bench/round_figures.h"
#include "bench/sample_messages.h"
#include "records/message.h"
#include "testing/whole_run.h"

extern char** environ;

namespace {

namespace records = tolvar::records;
namespace part = tolvar::records::part;
using tolvar::bench::median;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 5000;
constexpr int kRounds = 15;

std::string file_text(std::size_t k) {
  std::string text;
  for (int line = 1; line <= 40; ++line)
    text += fmt::format("{:>5}\tconst char* s{} = \"value {}\\t{}\"; // line of file {}\n", line, line, k,
                        line, k);
  return text;
}

/// The `k`-th message of the history: the benchmarks' sample, with a file of 40 lines in every tool result
/// and a screenshot in every hundredth.
records::Message message(std::size_t k) {
  records::Message m = tolvar::bench::sample_message(k, "m");
  auto* result = m.parts.empty() ? nullptr : std::get_if<part::ToolResult>(&m.parts[0]);
  if (result == nullptr) return m;
  result->parts.push_back(records::Part(part::Text{file_text(k)}));
  if (k % 100 == 2)
    result->parts.push_back(records::Part(part::Image{
        .mime = "image/jpeg", .data_b64 = std::string(64 * 1024, 'Q'), .width = 1280, .height = 800}));
  return m;
}

/// A started process whose standard output goes into a pipe.
struct Piped {
  pid_t pid;
  /// The pipe's reading end, the caller's to close.
  int output;
};

/// Starts `args` (args[0] looked up in PATH unless it names a path) with the environment `envp`; none
/// when it cannot be started.
std::optional<Piped> spawn_piped(const std::vector<std::string>& args, char* const* envp) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  return Piped{.pid = pid, .output = pipe_fds[0]};
}

/// Runs `argv` with its output read through a pipe; the output, or the process's failure.
std::string run_program(const std::vector<std::string>& args) {
  const std::optional<Piped> child = spawn_piped(args, environ);
  if (!child) std::abort();
  std::string out;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(child->output, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  close(child->output);
  int status = 0;
  waitpid(child->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return out;
}

/// tolvar-agent running headless over the data folder under `data_home`, until the object goes.
class RunningProgram {
 public:
  /// Starts the program and reads the main window's address from its first line of output; none when it
  /// does not start.
  static std::optional<RunningProgram> start(const std::string& program,
                                             const std::filesystem::path& data_home) {
    // Its own data folder and no display; the passphrase vault, so that no key store is asked for.
    std::vector<std::string> env = {"XDG_DATA_HOME=" + data_home.string(), "HOME=" + data_home.string(),
                                    "TOLVAR_AGENT_FORCE_VAULT=1"};
    for (const char* name : {"PATH", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
    std::vector<char*> envp;
    for (std::string& entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::optional<Piped> child = spawn_piped({program, "--headless"}, envp.data());
    if (!child) return std::nullopt;
    RunningProgram running(child->pid);
    std::string line;
    char c;
    while (read(child->output, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    close(child->output);
    // "http://127.0.0.1:<port>/#token=<token>"
    const std::size_t token = line.find("#token=");
    const std::size_t path_start = line.find('/', std::strlen("http://"));
    if (token == std::string::npos || path_start == std::string::npos) return std::nullopt;
    running.origin = line.substr(0, path_start);
    running.token = line.substr(token + std::strlen("#token="));
    return running;
  }
  RunningProgram(RunningProgram&& other) noexcept
      : origin(std::move(other.origin)),
        token(std::move(other.token)),
        m_pid(std::exchange(other.m_pid, 0)) {}
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }

  std::string origin;
  std::string token;

 private:
  explicit RunningProgram(pid_t pid) : m_pid(pid) {}
  pid_t m_pid;
};

}  // namespace

int main() {
#ifndef TOLVAR_AGENT_PROGRAM
#error "TOLVAR_AGENT_PROGRAM names the program to ask"
#endif
  const std::filesystem::path data_home =
      std::filesystem::temp_directory_path() / fmt::format("load-session-{}", getpid());
  const std::filesystem::path folder = data_home / "com.ostrel.tolvaragent";
  auto services = tolvar::testing::RunServices::open(folder);
  if (!services) {
    fmt::print(stderr, "{}\n", services.error());
    return 1;
  }
  auto& state = (*services)->state();
  auto session = state.store->insert_session("bench");
  if (!session) return 1;
  std::vector<records::Message> batch;
  for (std::size_t k = 0; k < kMessages; ++k) {
    batch.push_back(message(k));
    if (batch.size() == 100) {
      if (!state.store->append_message(session->id, batch)) return 1;
      batch.clear();
    }
  }
  const std::string args = fmt::format(R"({{"sessionId":"{}"}})", session->id);

  std::optional<RunningProgram> program = RunningProgram::start(TOLVAR_AGENT_PROGRAM, data_home);
  if (!program) {
    fmt::print(stderr, "{} did not start\n", TOLVAR_AGENT_PROGRAM);
    return 1;
  }
  const tolvar::base::http::Client client;
  auto through_bridge = [&] {
    tolvar::base::http::Request request{.method = tolvar::base::http::Method::Post,
                                        .url = program->origin + "/ipc/load_session",
                                        .headers = {{"Origin", program->origin},
                                                    {"Authorization", "Bearer " + program->token},
                                                    {"Content-Type", "application/json"}},
                                        .body = args};
    auto reply = client.fetch(std::move(request), {}, std::size_t{1} << 30);
    if (!reply || reply->head.status != 200) {
      fmt::print(
          stderr, "load_session through the bridge failed: {}\n",
          reply ? fmt::format("status {}: {}", reply->head.status, reply->body) : reply.error().message);
      std::abort();
    }
    return std::move(reply->body);
  };
  auto in_process = [&] {
    tolvar::app::CommandReply reply;
    tolvar::app::dispatch_command(state,
                                  {.name = "load_session", .args = tolvar::base::json::parse(args).value()},
                                  [&](tolvar::app::CommandReply r) { reply = std::move(r); });
    if (!reply) std::abort();
    return std::move(*reply);
  };
  const std::string database = (folder / "tolvar-agent.db").string();
  const std::vector<std::string> peer = {
      "sqlite3", "-batch", database,
      fmt::format("SELECT '[' || group_concat(json, ',') || ']' FROM (SELECT json FROM messages WHERE "
                  "session_id = '{}' ORDER BY seq)",
                  session->id)};
  const std::vector<std::string> peer_rows = {
      "sqlite3", "-batch", database,
      fmt::format("SELECT json FROM messages WHERE session_id = '{}' ORDER BY seq", session->id)};
  const std::vector<std::string> peer_start = {"sqlite3", "-batch", database, "SELECT 1 WHERE 0"};

  std::string ours = through_bridge();
  std::string theirs = run_program(peer);
  if (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  // The rows, one to a line, are the same texts as the array's, without its brackets and commas.
  if (const std::string rows = run_program(peer_rows); rows.size() != ours.size() - 2 + 1) {
    fmt::print(stderr, "sqlite3 read {} bytes of rows for an array of {}\n", rows.size(), ours.size());
    return 1;
  }
  if (ours != theirs || in_process() != ours) {
    fmt::print(stderr, "the replies differ ({} and {} bytes)\n", ours.size(), theirs.size());
    return 1;
  }

  // What the command did before it copied the stored texts: every message read and written again.
  auto decoded = [&] {
    auto messages = state.store->load_messages(session->id);
    if (!messages) std::abort();
    return tolvar::base::json::to_json(*messages);
  };
  if (decoded() != ours) {
    fmt::print(stderr, "reading and writing again gives another text\n");
    return 1;
  }

  auto stored = [&] {
    auto array = state.store->load_messages_json(session->id);
    if (!array) std::abort();
    return std::move(*array);
  };

  std::vector<double> ours_ms, rows_ms, theirs_ms, start_ms, in_process_ms, stored_ms, decoded_ms;
  auto timed = [](auto&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int round = 0; round < kRounds; ++round) {
    ours_ms.push_back(timed([&] { (void)through_bridge(); }));
    rows_ms.push_back(timed([&] { (void)run_program(peer_rows); }));
    theirs_ms.push_back(timed([&] { (void)run_program(peer); }));
    start_ms.push_back(timed([&] { (void)run_program(peer_start); }));
    in_process_ms.push_back(timed([&] { (void)in_process(); }));
    stored_ms.push_back(timed([&] { (void)stored(); }));
    decoded_ms.push_back(timed([&] { (void)decoded(); }));
  }
  const double a = median(ours_ms), r = median(rows_ms), p = median(theirs_ms), s = median(start_ms);
  fmt::print("load_session of {} messages ({:.1f} MiB of JSON) through the bridge: {:.2f} ms\n", kMessages,
             static_cast<double>(ours.size()) / (1 << 20), a);
  fmt::print("sqlite3 reading the same texts: {:.2f} ms ({:.2f} ms without its start-up)\n", r, r - s);
  fmt::print("sqlite3 producing the same array: {:.2f} ms ({:.2f} ms without its start-up)\n", p, p - s);
  fmt::print("ratio to sqlite3 reading the texts: {:.2f} (target at most 1; without its start-up: {:.2f})\n",
             a / r, a / (r - s));
  fmt::print("ratio to sqlite3 producing the array: {:.2f} (without its start-up: {:.2f})\n", a / p,
             a / (p - s));
  fmt::print("the command in this process, without the bridge: {:.2f} ms (the store's part: {:.2f} ms)\n",
             median(in_process_ms), median(stored_ms));
  fmt::print("every message read and written again instead: {:.2f} ms\n", median(decoded_ms));
  program.reset();
  services->reset();
  std::error_code ignored;
  std::filesystem::remove_all(data_home, ignored);
  return 0;
}
