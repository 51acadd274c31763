// shell_exec against the interpreter started directly, measured in the same run.
//
// Two commands:
//   - `true`: what a call costs beyond the interpreter's own start (the assessment, the environment, the
//     supervisor's two processes, the reader thread, the end of the tree). The peer starts the same
//     interpreter with posix_spawn, its output into a pipe that is read and dropped, and waits for it:
//     `sh -c true` beside the call with shell "sh", `bash --noprofile --norc -c true` beside the default.
//     `bash -lc true` (what an explicit "bash" runs) is timed for scale: it holds the login profile.
//   - 100 MB written to standard output: the rate at which the call captures it (head and tail kept,
//     the rest counted), beside the direct interpreter whose output is read and dropped.
// The rounds interleave the tool and its peer, so that both meet the same load; each figure is the
// median of the rounds. The load average is printed beside them: on a busy machine every process a call
// starts waits for a core, which is what the overhead mostly is.
//
// Targets, at any load: the overhead of a call of `true` over `sh -c true` at most 3 ms; capture of
// 100 MB at least 0.9 times as fast as the direct interpreter's pipe.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BUILD_BENCHMARKS=ON
//   cmake --build build/bench --target bench_shell_exec && build/bench/bench/bench_shell_exec [ROUNDS]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/value.h"
#include "bench/round_figures.h"
#include "tools/shell/shell_tool.h"

extern char** environ;

namespace {

namespace shell = tolvar::tools::shell;
using Clock = std::chrono::steady_clock;
using tolvar::bench::load_average;
using tolvar::bench::median;

constexpr int kDefaultRounds = 20;
constexpr double kOverheadTargetMs = 3.0;
constexpr double kCaptureTargetRatio = 0.9;
// dd writes in pieces of 1 MB, so the writer is not what limits the rate.
constexpr const char* kWrite100Mb = "dd if=/dev/zero bs=1000000 count=100 status=none";
constexpr double kBytes = 100000000.0;

// Runs `argv` with its output into a pipe that is read and dropped, and waits for it; false when it could
// not be started.
bool run_direct(const std::vector<const char*>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const char* arg : argv)
    args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  auto buffer = std::make_unique<char[]>(1 << 16);
  while (::read(out[0], buffer.get(), 1 << 16) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One call as a run makes it: assessed, then invoked; false when it did not end with exit code 0.
bool run_tool(const shell::ShellTool& tool, const char* command, const char* shell_name) {
  tolvar::tools::ToolContext context;
  context.workspace_roots = {"/tmp"};
  tolvar::base::json::Value args = tolvar::base::json::Value::object();
  args["command"] = command;
  args["shell"] = shell_name;
  auto preview = tool.assess(args, context);
  if (!preview) return false;
  return !tool.invoke(args, preview->target, context, {}).is_error;
}

// One contender: what it runs, and the time of each round in milliseconds.
struct Contender {
  std::string name;
  std::function<bool()> run;
  std::vector<double> ms{};
};

// Runs every contender once per round, in turn; false when one of them failed.
bool measure(std::vector<Contender>& contenders, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (Contender& c : contenders) {
      const auto start = Clock::now();
      if (!c.run()) {
        std::fprintf(stderr, "%s failed\n", c.name.c_str());
        return false;
      }
      c.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const shell::ShellTool tool({});
  // One call first, outside the figures: the patterns of the hard guard are compiled on first use.
  if (!run_tool(tool, "true", "sh")) {
    std::fprintf(stderr, "shell_exec failed\n");
    return 1;
  }

  std::vector<Contender> start_up = {
      {"shell_exec true (sh)", [&] { return run_tool(tool, "true", "sh"); }},
      {"sh -c true",
       [] {
         return run_direct({"sh", "-c", "true"});
       }},
      {"shell_exec true (default)", [&] { return run_tool(tool, "true", "default"); }},
      {"bash --noprofile --norc -c true",
       [] {
         return run_direct({"bash", "--noprofile", "--norc", "-c", "true"});
       }},
      {"bash -lc true",
       [] {
         return run_direct({"bash", "-lc", "true"});
       }},
  };
  std::vector<Contender> capture = {
      {"shell_exec 100 MB (sh)", [&] { return run_tool(tool, kWrite100Mb, "sh"); }},
      {"sh -c 100 MB",
       [] {
         return run_direct({"sh", "-c", kWrite100Mb});
       }},
  };
  const std::string load_before = load_average();
  if (!measure(start_up, rounds) || !measure(capture, rounds)) return 1;

  fmt::print("median of {} rounds (load average {} before, {} after)\n", rounds, load_before, load_average());
  for (const Contender& c : start_up)
    fmt::print("  {:34} {:8.2f} ms\n", c.name, median(c.ms));
  for (const Contender& c : capture)
    fmt::print("  {:34} {:8.2f} ms  {:5.2f} GB/s\n", c.name, median(c.ms), kBytes / 1e6 / median(c.ms));

  const double overhead = median(start_up[0].ms) - median(start_up[1].ms);
  const double default_overhead = median(start_up[2].ms) - median(start_up[3].ms);
  const double rate = kBytes / 1e6 / median(capture[0].ms);
  const double capture_ratio = median(capture[1].ms) / median(capture[0].ms);
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  fmt::print("overhead over sh -c true: {:.2f} ms, {:.2f} times its time (target at most {} ms: {})\n",
             overhead, median(start_up[0].ms) / median(start_up[1].ms), kOverheadTargetMs,
             verdict(overhead <= kOverheadTargetMs));
  fmt::print("overhead of the default over bash --noprofile --norc -c true: {:.2f} ms\n", default_overhead);
  fmt::print("capture of 100 MB: {:.2f} GB/s, {:.2f} times the direct pipe (target at least {}: {})\n", rate,
             capture_ratio, kCaptureTargetRatio, verdict(capture_ratio >= kCaptureTargetRatio));
  return 0;
}
