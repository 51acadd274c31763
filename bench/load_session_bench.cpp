// load_session against the sqlite3 program producing the same JSON array.
//
// A data folder holds one session of 5,000 messages as a run leaves them (user texts, assistant answers
// with tool calls and usage, tool results with a few KiB of file text, now and then a screenshot). The
// command is answered through the command layer, as the bridge calls it; the peer is the sqlite3
// program joining the stored texts of the same session into one array, started afresh each time (as the
// figure a user would compare with). Both results are checked to be the same bytes. Runs alternate;
// the medians of 15 are printed with their ratio (target: at most 1.2), and for reference the peer's
// figure without its start-up (an empty query timed the same way) and the time of reading every message
// and writing it again, which the command did before it copied the stored texts.
//
//   cmake --build build/bench --target bench_load_session && build/bench/bench/bench_load_session

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_layer.h"
#include "base/json/json.h"
#include "bench/sample_messages.h"
#include "records/message.h"
#include "testing/whole_run.h"

extern char** environ;

namespace {

namespace records = tolvar::records;
namespace part = tolvar::records::part;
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

/// Runs `argv` with its output read through a pipe; the output, or the process's failure.
std::string run_program(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("load-session-{}", getpid());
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

  auto command = [&] {
    tolvar::app::CommandReply reply;
    tolvar::app::dispatch_command(
        state,
        {.name = "load_session",
         .args = tolvar::base::json::parse(fmt::format(R"({{"sessionId":"{}"}})", session->id)).value()},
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
  const std::vector<std::string> peer_start = {"sqlite3", "-batch", database, "SELECT 1 WHERE 0"};

  std::string ours = command();
  std::string theirs = run_program(peer);
  if (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  if (ours != theirs) {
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

  std::vector<double> ours_ms, theirs_ms, start_ms, decoded_ms;
  auto timed = [](auto&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int round = 0; round < kRounds; ++round) {
    ours_ms.push_back(timed([&] { (void)command(); }));
    theirs_ms.push_back(timed([&] { (void)run_program(peer); }));
    start_ms.push_back(timed([&] { (void)run_program(peer_start); }));
    decoded_ms.push_back(timed([&] { (void)decoded(); }));
  }
  const double a = median(ours_ms), p = median(theirs_ms), s = median(start_ms);
  fmt::print("load_session of {} messages ({:.1f} MiB of JSON): {:.2f} ms\n", kMessages,
             static_cast<double>(ours.size()) / (1 << 20), a);
  fmt::print("sqlite3 producing the same array: {:.2f} ms ({:.2f} ms without its start-up)\n", p, p - s);
  fmt::print("ratio: {:.2f} (without the peer's start-up: {:.2f})\n", a / p, a / (p - s));
  fmt::print("every message read and written again instead: {:.2f} ms\n", median(decoded_ms));
  services->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
