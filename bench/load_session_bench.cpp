// load_session and list_sessions through the bridge against the sqlite3 program reading the same rows.
//
// load_session: a data folder holds sessions of 5,000, 20,000 and 100,000 messages as runs leave them
// (user texts, assistant answers with tool calls and usage, tool results with a few KiB of file text,
// now and then a screenshot). The program itself (tolvar-agent --headless over that data folder) is asked
// for each as its main window asks: POST /ipc/load_session with the window's token, through an HTTP
// client (libcurl, as base/http drives it) that reads the whole reply. The peers are the sqlite3 program,
// started afresh each time and read through a pipe: once reading the session's stored texts in order,
// one to a line (the least it does to hand out the same bytes: the anchor), once joining them into the
// very array the command answers with (checked to be the same bytes). Runs alternate; the medians are
// printed with the ratios (targets: at most 1 against the anchor at 5,000 messages, at most 2 at
// 100,000) and the time per MiB of reply (flat: a long chat costs what its size says), and for reference
// the command answered in this process without the bridge and the store's part of it.
//
// list_sessions: a second data folder grows to 1,000, 10,000 and 30,000 sessions while the program runs
// on it; at each size the command through the bridge against sqlite3 printing the same rows in the same
// order, with the time per session (flat: the list costs what its length says).
//
// The load average is printed before and after.
//
//   cmake --build build/bench --target bench_load_session tolvar-agent &&
//   build/bench/bench/bench_load_session [program] [messages,... | none]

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
#include <future>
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
#include "storage/local_store.h"
#include "storage/statements.h"
#include "testing/whole_run.h"

extern char** environ;

namespace {

namespace records = tolvar::records;
using tolvar::bench::median;
using Clock = std::chrono::steady_clock;

using tolvar::bench::load_average;

constexpr std::size_t kSessionLists[] = {1000, 10000, 30000};
constexpr double kMiB = 1 << 20;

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

/// Rounds of a load: fewer for the long ones, whose single loads take seconds.
int rounds_for(std::size_t messages) {
  return messages <= 5000 ? 15 : messages <= 20000 ? 9 : 5;
}

double timed_ms(auto&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// A POST of `command` with `args` as the main window makes it; the reply's body, or none when it
/// fails or answers another status than 200.
std::optional<std::string> ask(const tolvar::base::http::Client& client, const RunningProgram& program,
                               std::string_view command, std::string args) {
  tolvar::base::http::Request request{.method = tolvar::base::http::Method::Post,
                                      .url = fmt::format("{}/ipc/{}", program.origin, command),
                                      .headers = {{"Origin", program.origin},
                                                  {"Authorization", "Bearer " + program.token},
                                                  {"Content-Type", "application/json"}},
                                      .body = std::move(args)};
  auto reply = client.fetch(std::move(request), {}, std::size_t{1} << 30);
  if (!reply || reply->head.status != 200) {
    fmt::print(stderr, "{} through the bridge failed: {}\n", command,
               reply ? fmt::format("status {}: {}", reply->head.status, reply->body.substr(0, 200))
                     : reply.error().message);
    return std::nullopt;
  }
  return std::move(reply->body);
}

std::string must(std::optional<std::string> body) {
  if (!body) std::abort();
  return std::move(*body);
}

/// tolvar-agent over a fresh data folder below the temporary folder, with the services of this process
/// on the same folder; removed when the object goes.
struct BenchFolder {
  explicit BenchFolder(std::string_view name)
      : home(std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, getpid())),
        folder(home / "com.ostrel.tolvaragent") {}
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    program.reset();
    services.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  std::filesystem::path home;
  std::filesystem::path folder;
  std::unique_ptr<tolvar::testing::RunServices> services;
  std::optional<RunningProgram> program;
};

int bench_loads(const std::string& program_path, const std::vector<std::size_t>& sizes) {
  BenchFolder bench("load-session");
  auto services = tolvar::testing::RunServices::open(bench.folder);
  if (!services) {
    fmt::print(stderr, "{}\n", services.error());
    return 1;
  }
  bench.services = std::move(*services);
  auto& state = bench.services->state();
  std::vector<std::string> sessions;
  for (std::size_t size : sizes) {
    auto session = state.store->insert_session(fmt::format("bench {}", size));
    if (!session) return 1;
    std::vector<records::Message> batch;
    for (std::size_t k = 0; k < size; ++k) {
      batch.push_back(tolvar::bench::history_message(k, fmt::format("c{}", size)));
      if (batch.size() == 100 || k + 1 == size) {
        if (!state.store->append_message(session->id, batch)) return 1;
        batch.clear();
      }
    }
    sessions.push_back(session->id);
  }
  std::optional<RunningProgram> started = RunningProgram::start(program_path, bench.home);
  if (!started) {
    fmt::print(stderr, "{} did not start\n", program_path);
    return 1;
  }
  bench.program.emplace(std::move(*started));
  const tolvar::base::http::Client client;
  const std::string database = (bench.folder / "tolvar-agent.db").string();

  fmt::print("load_session through the bridge against sqlite3 (medians; per MiB of reply):\n");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string args = fmt::format(R"({{"sessionId":"{}"}})", sessions[i]);
    auto through_bridge = [&] { return must(ask(client, *bench.program, "load_session", args)); };
    // Answered on the command's task.
    auto in_process = [&] {
      std::promise<tolvar::app::CommandReply> replied;
      tolvar::app::dispatch_command(state,
                                    {.name = "load_session", .args = tolvar::base::json::parse(args).value()},
                                    [&](tolvar::app::CommandReply r) { replied.set_value(std::move(r)); });
      tolvar::app::CommandReply reply = replied.get_future().get();
      if (!reply) std::abort();
      return std::move(*reply);
    };
    const std::vector<std::string> peer = {
        "sqlite3", "-batch", database,
        fmt::format("SELECT '[' || group_concat(json, ',') || ']' FROM (SELECT json FROM messages WHERE "
                    "session_id = '{}' ORDER BY seq)",
                    sessions[i])};
    const std::vector<std::string> peer_rows = {
        "sqlite3", "-batch", database,
        fmt::format("SELECT json FROM messages WHERE session_id = '{}' ORDER BY seq", sessions[i])};

    std::size_t reply_size = 0;
    {
      const std::string ours = through_bridge();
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
      reply_size = ours.size();
    }
    auto stored = [&] {
      auto array = state.store->load_messages_json(sessions[i]);
      if (!array) std::abort();
      return std::move(*array);
    };

    std::vector<double> ours_ms, rows_ms, theirs_ms, in_process_ms, stored_ms;
    for (int round = 0; round < rounds_for(sizes[i]); ++round) {
      ours_ms.push_back(timed_ms([&] { (void)through_bridge(); }));
      rows_ms.push_back(timed_ms([&] { (void)run_program(peer_rows); }));
      theirs_ms.push_back(timed_ms([&] { (void)run_program(peer); }));
      in_process_ms.push_back(timed_ms([&] { (void)in_process(); }));
      stored_ms.push_back(timed_ms([&] { (void)stored(); }));
    }
    const double mib = static_cast<double>(reply_size) / kMiB;
    const double a = median(ours_ms), r = median(rows_ms), p = median(theirs_ms);
    fmt::print(
        "  {:>7} messages ({:6.1f} MiB): {:8.1f} ms ({:5.2f} ms/MiB); sqlite3 reading the texts {:7.1f} ms "
        "({:5.2f} ms/MiB), making the array {:7.1f} ms; ratio {:.2f} (target at most {})\n",
        sizes[i], mib, a, a / mib, r, r / mib, p, a / r, sizes[i] >= 100000 ? "2" : "1");
    fmt::print("  {:>7}   in this process without the bridge {:.1f} ms, the store's part {:.1f} ms\n", "",
               median(in_process_ms), median(stored_ms));
  }
  return 0;
}

int bench_lists(const std::string& program_path) {
  BenchFolder bench("list-sessions");
  auto store = tolvar::storage::open_store(bench.folder / "tolvar-agent.db");
  if (!store) return 1;
  // The program finds the store as it left it; its own sessions go in through this connection meanwhile.
  std::optional<RunningProgram> started = RunningProgram::start(program_path, bench.home);
  if (!started) {
    fmt::print(stderr, "{} did not start\n", program_path);
    return 1;
  }
  bench.program.emplace(std::move(*started));
  const tolvar::base::http::Client client;
  const std::vector<std::string> peer = {"sqlite3", "-batch", (bench.folder / "tolvar-agent.db").string(),
                                         std::string(tolvar::storage::sql::kQuerySessionsInOrder)};
  fmt::print("list_sessions through the bridge against sqlite3 printing the same rows (medians of 15):\n");
  std::size_t made = 0;
  for (std::size_t count : kSessionLists) {
    for (; made < count; ++made)
      if (!(*store)->insert_session(fmt::format("Chat about file {} and what its functions do", made)))
        return 1;
    auto through_bridge = [&] { return must(ask(client, *bench.program, "list_sessions", "{}")); };
    const auto listed = tolvar::base::json::parse(through_bridge());
    if (!listed || !listed->is_array() || listed->size() != count) {
      fmt::print(stderr, "list_sessions did not list {} sessions\n", count);
      return 1;
    }
    std::vector<double> ours_ms, theirs_ms;
    for (int round = 0; round < 15; ++round) {
      ours_ms.push_back(timed_ms([&] { (void)through_bridge(); }));
      theirs_ms.push_back(timed_ms([&] { (void)run_program(peer); }));
    }
    const double a = median(ours_ms), p = median(theirs_ms);
    fmt::print("  {:>6} sessions: {:7.2f} ms ({:5.2f} us per session); sqlite3 {:7.2f} ms; ratio {:.2f}\n",
               count, a, a * 1000 / static_cast<double>(count), p, a / p);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef TOLVAR_AGENT_PROGRAM
#error "TOLVAR_AGENT_PROGRAM names the program to ask"
#endif
  const std::string program = argc > 1 ? argv[1] : TOLVAR_AGENT_PROGRAM;
  std::vector<std::size_t> sizes = {5000, 20000, 100000};
  // "none" leaves the loads out.
  if (argc > 2) {
    sizes.clear();
    for (std::string_view list = argv[2] == std::string_view("none") ? "" : argv[2]; !list.empty();) {
      const std::size_t comma = std::min(list.find(','), list.size());
      sizes.push_back(std::stoul(std::string(list.substr(0, comma))));
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
  fmt::print("load average {} before\n", load_average());
  if (!sizes.empty())
    if (const int failed = bench_loads(program, sizes); failed != 0) return failed;
  if (const int failed = bench_lists(program); failed != 0) return failed;
  fmt::print("load average {} after\n", load_average());
  return 0;
}
