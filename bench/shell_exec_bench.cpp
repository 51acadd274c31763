// shell_exec against the interpreter started directly, in the same run.
//
// Two commands: `true` (what a call costs beyond the interpreter's own start: the supervisor, the
// environment, the reader thread, the kill of the tree) and one writing 100 MB to standard output (what
// the capture reads per second). The peer starts the same interpreter with posix_spawn, its output into
// a pipe that the benchmark reads and drops, and waits for it: `sh -c`, `bash -c`, and `bash -lc` (what
// the tool runs for bash, login profile included). The time column is real time per call (compare
// medians: `--benchmark_repetitions=5`); GB/s counts the 100 MB.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BUILD_BENCHMARKS=ON
//   cmake --build build/bench --target bench_shell_exec && build/bench/bench/bench_shell_exec
//
// Targets: at most 5 ms of overhead per call over the interpreter started directly, at least 1 GB/s of
// capture.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json/value.h"
#include "tools/shell/shell_tool.h"

extern char** environ;

namespace {

namespace shell = tolvar::tools::shell;

// dd writes in pieces of 1 MiB, so the writer is not what limits the rate.
constexpr const char* kWrite100Mb = "dd if=/dev/zero bs=1000000 count=100 status=none";
constexpr double kBytes = 100000000.0;

// Runs `<shell> <mode> <command>` with its output into a pipe that is read and dropped; returns the
// number of bytes read.
std::size_t run_direct(const char* shell_name, const char* mode, const char* command) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  char* argv[] = {const_cast<char*>(shell_name), const_cast<char*>(mode), const_cast<char*>(command),
                  nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, shell_name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::size_t total = 0;
  auto buffer = std::make_unique<char[]>(65536);
  for (ssize_t got; (got = ::read(out[0], buffer.get(), 65536)) > 0;)
    total += static_cast<std::size_t>(got);
  ::close(out[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return total;
}

tolvar::tools::ToolOutput run_tool(const shell::ShellTool& tool, const char* command, const char* shell_name,
                                   const tolvar::tools::ToolContext& context) {
  tolvar::base::json::Value args = tolvar::base::json::Value::object();
  args["command"] = command;
  args["shell"] = shell_name;
  auto preview = tool.assess(args, context);
  if (!preview) return tolvar::tools::tool_error(preview.error());
  return tool.invoke(args, preview->target, context, {});
}

// The time per call is the benchmark's own column (real time); the capture's rate is a counter.
void report(benchmark::State& state, double bytes) {
  if (bytes > 0)
    state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ShellExec(benchmark::State& state, const char* command, const char* shell_name, double bytes) {
  const shell::ShellTool tool({});
  tolvar::tools::ToolContext context;
  context.workspace_roots = {"/tmp"};
  for (auto _ : state) {
    const auto output = run_tool(tool, command, shell_name, context);
    if (output.is_error) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  report(state, bytes);
}

void BM_Direct(benchmark::State& state, const char* shell_name, const char* mode, const char* command,
               double bytes) {
  for (auto _ : state)
    benchmark::DoNotOptimize(run_direct(shell_name, mode, command));
  report(state, bytes);
}

// Each call of the tool next to the same interpreter started directly: sh (dash on Debian) shows what the
// tool adds; bash runs as a login shell in the tool, so its time holds the login profile, which `bash
// -lc` shows on its own.
BENCHMARK_CAPTURE(BM_ShellExec, true_sh, "true", "sh", 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, true_sh_c, "sh", "-c", "true", 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ShellExec, true_bash, "true", "bash", 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, true_bash_lc, "bash", "-lc", "true", 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, true_bash_c, "bash", "-c", "true", 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ShellExec, write_100mb_sh, kWrite100Mb, "sh", kBytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, write_100mb_sh_c, "sh", "-c", kWrite100Mb, kBytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ShellExec, write_100mb_bash, kWrite100Mb, "bash", kBytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, write_100mb_bash_c, "bash", "-c", kWrite100Mb, kBytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
