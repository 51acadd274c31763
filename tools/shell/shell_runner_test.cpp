#include "tools/shell/shell_runner.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/runtime/manual_clock.h"
#include "testing/fs_test_support.h"
#include "testing/process_list.h"
#include "testing/scoped_env.h"
#include "tools/shell/child_env.h"
#include "tools/shell/shell_command.h"
#include "tools/shell/shell_tool.h"

namespace {

namespace json = tolvar::base::json;
namespace shell = tolvar::tools::shell;
using namespace std::chrono_literals;
using ::testing::IsEmpty;
using tolvar::base::runtime::ManualClock;
using tolvar::testing::context_with_roots;
using tolvar::testing::processes_matching;
using tolvar::testing::same_text;
using tolvar::testing::ScopedEnv;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::testing::unique_sleep;
using tolvar::tools::ToolContext;
using tolvar::tools::ToolOutput;

// The interpreter choices every behaviour is checked with: the default (bash without start-up files),
// bash as a login shell, and dash standing in as sh.
constexpr const char* kShells[] = {"default", "bash", "sh"};

json::Value call_args(std::string_view command, std::string_view shell_name,
                      std::optional<int> timeout_s = {}) {
  json::Value args = json::Value::object();
  args["command"] = std::string(command);
  args["shell"] = std::string(shell_name);
  if (timeout_s) args["timeout_s"] = *timeout_s;
  return args;
}

// A call as a run makes it: assessed first, then invoked with the preview's target.
ToolOutput run_call(const shell::ShellTool& tool, const json::Value& args, const ToolContext& context,
                    std::stop_token token = {}) {
  auto preview = tool.assess(args, context);
  if (!preview) return tolvar::tools::tool_error(preview.error());
  return tool.invoke(args, preview->target, context, std::move(token));
}

// What a command line prints, as /bin/sh runs it outside the tool.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// Waits until `path` exists (the command has got that far); false when it has not after a minute, so a
// command that never gets there fails the test instead of holding it.
bool wait_for_file(const std::filesystem::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::error_code error;
  while (!std::filesystem::exists(path, error)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ShellRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree.mkdir("ws");
    // "sh" is dash here whatever /bin/sh is on this machine; bash comes from the PATH as it was.
    const char* system_path = std::getenv("PATH");
    ASSERT_NE(system_path, nullptr);
    auto dash = shell::resolve_program("dash", system_path);
    ASSERT_TRUE(dash.has_value()) << "dash is not installed";
    tree.mkdir("bin");
    ASSERT_EQ(::symlink(dash->c_str(), tree.at("bin/sh").c_str()), 0);
    path.emplace("PATH", tree.at("bin").native() + ":" + system_path);
    // A home without start-up files: a login bash reads this machine's /etc/profile only, and a profile
    // of the user running the tests neither slows the calls down nor prints into their results.
    home.emplace("HOME", tree.mkdir("home").native());
    context = context_with_roots({root});
  }

  shell::ShellTool tool(tolvar::records::ShellConfig config = {}) {
    return shell::ShellTool(std::move(config), shell::ShellRuntime{.clock = &clock.monotonic()});
  }

  TempTree tree;
  std::filesystem::path root;
  std::optional<ScopedEnv> path;
  std::optional<ScopedEnv> home;
  ToolContext context;
  ManualClock clock;
};

// The clock stands still, so every call takes 0.0 s.
TEST_F(ShellRun, StatusLineAndBody) {
  struct Case {
    const char* command;
    const char* text;
    bool is_error;
  };
  const Case cases[] = {
      {"echo hi", "exit code 0 (0.0 s)\nhi\n", false},
      {"exit 3", "exit code 3 (0.0 s)\n(no output)", true},
      {"exit 255", "exit code 255 (0.0 s)\n(no output)", true},
      {"printf 'oops\\n' >&2", "exit code 0 (0.0 s)\n[stderr]\noops\n", false},
      {"printf hello", "exit code 0 (0.0 s)\nhello\n", false},
      {"printf out; printf err >&2; exit 1", "exit code 1 (0.0 s)\nout\n[stderr]\nerr", true},
      {"kill -KILL $$", "killed by SIGKILL (0.0 s)\n(no output)", true},
      {"echo before; kill -TERM $$", "killed by SIGTERM (0.0 s)\nbefore\n", true},
      // Standard input is closed: a reader gets end of input at once.
      {"cat; read line || echo eof", "exit code 0 (0.0 s)\neof\n", false},
  };
  for (const char* shell_name : kShells) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", shell_name, c.command));
      const ToolOutput output = run_call(tool(), call_args(c.command, shell_name), context);
      EXPECT_EQ(text_of(output), c.text);
      EXPECT_EQ(output.is_error, c.is_error);
    }
  }
}

TEST_F(ShellRun, ReallyRunsBashAndDash) {
  // $0 of a -c command is the interpreter's own name; BASH_VERSION is set by bash only.
  for (const char* shell_name : {"default", "bash"})
    EXPECT_EQ(text_of(run_call(tool(), call_args("echo $0 ${BASH_VERSION:+is bash}", shell_name), context)),
              "exit code 0 (0.0 s)\nbash is bash\n");
  EXPECT_THAT(
      text_of(run_call(tool(), call_args("echo $0 ${BASH_VERSION:+is bash}; readlink /proc/$$/exe", "sh"),
                       context)),
      ::testing::MatchesRegex("exit code 0 \\(0\\.0 s\\)\nsh\n.*/dash\n"));
}

// The cap keeps the first and the last bytes of each stream: byte for byte what `head -c` and `tail -c`
// give of the same command's output.
TEST_F(ShellRun, CapsOutputAsHeadAndTailDo) {
  struct Case {
    std::uint64_t output_cap_bytes;
    const char* command;
    bool on_stderr;
  };
  const Case cases[] = {
      {65536, "seq 1 40000", false},  {65536, "seq 1 40000 >&2", true}, {1024, "seq 1 3000", false},
      {1024, "seq 7 2000 >&2", true}, {100, "seq 1 500", false},
  };
  for (const char* shell_name : kShells) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {} with a cap of {}", shell_name, c.command, c.output_cap_bytes));
      const std::uint64_t cap = std::max<std::uint64_t>(c.output_cap_bytes, 1024);
      const std::uint64_t limit = c.on_stderr ? cap / 4 : cap * 3 / 4;
      const std::string producer = std::string(c.command).substr(0, std::string_view(c.command).find(" >&2"));
      const std::string head = output_of(fmt::format("{} | head -c {}", producer, limit / 2));
      const std::string tail = output_of(fmt::format("{} | tail -c {}", producer, limit - limit / 2));
      const std::uint64_t total = std::stoull(output_of(producer + " | wc -c"));
      ASSERT_GT(total, limit);
      const std::string body = fmt::format("{}\n… [{} bytes omitted] …\n{}", head, total - limit, tail);
      const ToolOutput output =
          run_call(tool({.output_cap_bytes = c.output_cap_bytes}), call_args(c.command, shell_name), context);
      EXPECT_TRUE(same_text(text_of(output),
                            "exit code 0 (0.0 s)\n" + std::string(c.on_stderr ? "[stderr]\n" : "") + body));
    }
  }
}

// "é" is two bytes: the head ends after the first of one and the tail starts with the second of another.
TEST_F(ShellRun, ACharacterCutByTheCapBecomesAReplacementOnEachSide) {
  std::string accents;
  for (int i = 0; i < 191; ++i)
    accents += "\xC3\xA9";
  const std::string replacement = "\xEF\xBF\xBD";
  for (const char* shell_name : kShells) {
    SCOPED_TRACE(shell_name);
    // 1 + 2000 + 1 bytes; with the floor of 1024 standard output keeps 384 + 384 of them.
    const ToolOutput output =
        run_call(tool({.output_cap_bytes = 0}),
                 call_args("printf a; yes é | head -n 1000 | tr -d '\\n'; printf b", shell_name), context);
    EXPECT_TRUE(same_text(text_of(output), "exit code 0 (0.0 s)\na" + accents + replacement +
                                               "\n… [1234 bytes omitted] …\n" + replacement + accents +
                                               "b\n"));
  }
}

// The command writes, leaves a job behind (in a session of its own, or forked twice), says it is ready
// and sleeps; the test waits for the word, then ends the call by its time limit or by its stop token.
TEST_F(ShellRun, ATimeOutOrAStopKillsTheTree) {
  enum class End { TimeLimit, StopToken };
  struct Case {
    End end;
    const char* job;
    const char* status;
  };
  const Case cases[] = {
      {End::TimeLimit, "setsid {0} &", "timed out after 5 s; the process tree was killed"},
      {End::StopToken, "({0} &);", "cancelled; the process tree was killed"},
  };
  for (const Case& c : cases) {
    for (const char* shell_name : kShells) {
      SCOPED_TRACE(fmt::format("{}: {}", shell_name, c.status));
      const std::string sleeper = unique_sleep();
      const std::filesystem::path ready = tree.at("ready-" + sleeper.substr(6));
      const std::string command =
          fmt::format("echo started; {} touch {}; {}", fmt::format(fmt::runtime(c.job), sleeper),
                      ready.native(), sleeper);
      const shell::ShellTool shell_tool = tool();
      std::stop_source stop;
      std::optional<ToolOutput> output;
      std::jthread call([&] {
        output = run_call(shell_tool, call_args(command, shell_name, 5), context, stop.get_token());
      });
      ASSERT_TRUE(wait_for_file(ready));
      if (c.end == End::TimeLimit) {
        ASSERT_TRUE(clock.wait_for_waiters(1));
        clock.advance(5s);
      } else {
        stop.request_stop();
      }
      call.join();
      ASSERT_TRUE(output.has_value());
      EXPECT_EQ(text_of(*output), std::string(c.status) + "\nstarted\n");
      EXPECT_TRUE(output->is_error);
      EXPECT_THAT(processes_matching(sleeper), IsEmpty());
    }
  }
}

// Once the run is stopped or the emergency stop latched, nothing starts, however far the call got.
TEST_F(ShellRun, NothingStartsAfterAStop) {
  const std::string command = "touch " + tree.at("ran").native();
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(text_of(run_call(tool(), call_args(command, "sh"), context, stopped.get_token())),
            "cancelled; the command was not started");

  const shell::ShellTool latched(
      {}, shell::ShellRuntime{.clock = &clock.monotonic(), .emergency_stop_latched = [] { return true; }});
  const ToolOutput output = run_call(latched, call_args(command, "sh"), context);
  EXPECT_EQ(text_of(output), "emergency stop is active; the command was not started");
  EXPECT_TRUE(output.is_error);
  EXPECT_FALSE(tree.exists("ran"));

  const shell::ShellTool released(
      {}, shell::ShellRuntime{.clock = &clock.monotonic(), .emergency_stop_latched = [] { return false; }});
  EXPECT_EQ(text_of(run_call(released, call_args(command, "sh"), context)),
            "exit code 0 (0.0 s)\n(no output)");
  EXPECT_TRUE(tree.exists("ran"));
}

// Whatever a command leaves behind is gone when the call returns: a background job (which also holds
// the output pipes open), one in a session of its own, a daemon that forks twice and lets go of the
// pipes (the command's very first act), a session leader that starts two more and exits, one that
// ignores the polite signals and one under nohup. So is what a command leaves that kills its supervisor
// (the process it sees as its parent): it dies with it, while it waits in the foreground. The clock is
// the real one here: a job holding the pipes makes the call wait out the exit grace.
TEST_F(ShellRun, NoProcessOutlivesTheCall) {
  struct Case {
    const char* command;
    const char* status;
  };
  constexpr const char* kExited = "exit code 0";
  constexpr const char* kKilled = "killed by SIGKILL";
  const Case cases[] = {
      {"{0} & echo started", kExited},
      {"setsid {0} & echo started", kExited},
      {"(setsid {0} > /dev/null 2>&1 < /dev/null &); echo started", kExited},
      {"setsid sh -c '{0} & {0} & exit 0' > /dev/null 2>&1 & echo started", kExited},
      {"sh -c 'trap \"\" HUP INT TERM; {0}' & echo started", kExited},
      {"nohup {0} > /dev/null 2>&1 & echo started", kExited},
      {"{0} & echo started; kill -9 $PPID; {0}", kKilled},
      {"(setsid {0} > /dev/null 2>&1 &); echo started; kill -9 $PPID; {0}", kKilled},
  };
  for (const char* shell_name : kShells) {
    for (const Case& c : cases) {
      const std::string sleeper = unique_sleep();
      const std::string command = fmt::format(fmt::runtime(c.command), sleeper);
      SCOPED_TRACE(fmt::format("{}: {}", shell_name, command));
      const ToolOutput output = run_call(shell::ShellTool({}), call_args(command, shell_name), context);
      EXPECT_THAT(text_of(output),
                  ::testing::MatchesRegex(fmt::format("{} \\([0-9.]+ s\\)\nstarted\n", c.status)));
      EXPECT_THAT(processes_matching(sleeper), IsEmpty());
    }
  }
}

TEST_F(ShellRun, TheCommandHasASessionAndGroupOfItsOwn) {
  for (const char* shell_name : kShells) {
    SCOPED_TRACE(shell_name);
    const std::string text =
        text_of(run_call(tool(), call_args("ps -o sid= -o pgid= -o pid= -p $$", shell_name), context));
    int sid = 0, pgid = 0, pid = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "exit code 0 (0.0 s)\n %d %d %d", &sid, &pgid, &pid), 3) << text;
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(sid, ::getsid(0));
  }
}

// This program may ignore or block signals; the command starts with every one at its default. With
// SIGPIPE ignored, `yes` would report a broken pipe on standard error instead of ending quietly.
TEST_F(ShellRun, TheCommandGetsSignalsAtTheirDefaults) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  for (const char* shell_name : kShells) {
    SCOPED_TRACE(shell_name);
    EXPECT_EQ(text_of(run_call(tool(), call_args("yes | head -c 6", shell_name), context)),
              "exit code 0 (0.0 s)\ny\ny\ny\n");
    EXPECT_EQ(text_of(run_call(tool(), call_args("kill -TERM $$", shell_name), context)),
              "killed by SIGTERM (0.0 s)\n(no output)");
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

// The secret-looking variables of this program never reach the command; the others do, unchanged.
// Whatever the interpreter, it is started with exactly the filtered list: its own first environment
// (/proc/$$/environ) is that list, nothing added.
TEST_F(ShellRun, TheEnvironmentLeavesTheSecretsOut) {
  struct Variable {
    const char* name;
    bool passed;
  };
  const Variable variables[] = {
      {"OPENAI_API_KEY", false}, {"GITHUB_TOKEN", false},   {"npm_config_token", false},
      {"DB_PASSWORD", false},    {"MY_SECRET_FILE", false}, {"TOLVAR_HOME", false},
      {"TOLVARAGENT_X", false},  {"API_KEY", false},        {"TOKEN", true},
      {"API_KEYS", true},        {"SECRE", true},           {"TOLVARAGENTX", true},
      {"PLAIN_SETTING", true},
  };
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const Variable& v : variables)
    set.push_back(std::make_unique<ScopedEnv>(v.name, fmt::format("value of {} = x y", v.name)));
  std::string filtered;
  for (const shell::EnvVar& var : shell::child_env_vars())
    filtered += fmt::format("{}={}\n", var.name, var.value);
  for (const char* shell_name : kShells) {
    SCOPED_TRACE(shell_name);
    const std::string text = text_of(run_call(tool(), call_args("env", shell_name), context));
    for (const Variable& v : variables) {
      SCOPED_TRACE(v.name);
      const bool found =
          text.find(fmt::format("\n{}=value of {} = x y\n", v.name, v.name)) != std::string::npos;
      EXPECT_EQ(found, v.passed);
      EXPECT_EQ(text.find(fmt::format("\n{}=", v.name)) != std::string::npos, v.passed);
    }
    EXPECT_TRUE(
        same_text(text_of(run_call(tool({.output_cap_bytes = 1 << 20}),
                                   call_args("tr '\\0' '\\n' < /proc/$$/environ", shell_name), context)),
                  "exit code 0 (0.0 s)\n" + filtered));
  }
}

// The default interpreter reads no start-up file: no variable of a profile or rc file, nothing they
// print, and PATH as this program has it. Nor does it get the variables that name one (BASH_ENV, which
// bash would read before the command, and ENV), and neither does sh. Asked for by name, bash is a login
// shell and runs them.
TEST_F(ShellRun, OnlyTheLoginShellReadsTheProfile) {
  const std::string start_up =
      "FROM_PROFILE=\"$FROM_PROFILE {0}\"; export FROM_PROFILE; PATH=/from/{0}; echo {0} was read\n";
  for (const char* file : {".profile", ".bash_profile", ".bash_login", ".bashrc", "bash_env", "env"})
    tree.write(fmt::format("home/{}", file), fmt::format(fmt::runtime(start_up), file));
  ScopedEnv bash_env("BASH_ENV", tree.at("home/bash_env").native());
  ScopedEnv env("ENV", tree.at("home/env").native());
  const char* program_path = std::getenv("PATH");
  ASSERT_NE(program_path, nullptr);
  const std::string command =
      R"(printf '%s|%s|%s|%s\n' "${FROM_PROFILE-unset}" "$PATH" "${BASH_ENV-unset}" "${ENV-unset}")";
  for (const char* shell_name : {"default", "sh"}) {
    SCOPED_TRACE(shell_name);
    EXPECT_EQ(text_of(run_call(tool(), call_args(command, shell_name), context)),
              fmt::format("exit code 0 (0.0 s)\nunset|{}|unset|unset\n", program_path));
    // Nor does a shell the command starts.
    EXPECT_EQ(
        text_of(run_call(tool(), call_args("bash -c 'echo ${FROM_PROFILE-unset}'", shell_name), context)),
        "exit code 0 (0.0 s)\nunset\n");
  }
  // A login bash reads the first of its three profile files, and then the file of BASH_ENV.
  EXPECT_THAT(
      text_of(run_call(tool(), call_args(command, "bash"), context)),
      ::testing::EndsWith(fmt::format(".bash_profile was read\nbash_env was read\n .bash_profile "
                                      "bash_env|/from/bash_env|{}|{}\n",
                                      tree.at("home/bash_env").native(), tree.at("home/env").native())));
}

TEST_F(ShellRun, RefusesAWorkingDirectoryThatIsNoDirectory) {
  const std::string file = tree.write("ws/file.txt", "x").native();
  const std::string missing = tree.at("ws/missing").native();
  const ToolOutput on_file =
      run_call(tool(), json::parse(R"({"command":"ls","cwd":"file.txt"})").value(), context);
  EXPECT_EQ(text_of(on_file), "working directory does not exist: " + file);
  EXPECT_TRUE(on_file.is_error);
  EXPECT_EQ(text_of(run_call(tool(), json::parse(R"({"command":"ls","cwd":"missing"})").value(), context)),
            "working directory does not exist: " + missing);
}

TEST_F(ShellRun, RunsInTheAssessedWorkingDirectoryOnly) {
  tree.mkdir("ws/a");
  tree.mkdir("ws/b");
  tree.symlink("ws/link", "a");
  const json::Value args = json::parse(R"({"command":"pwd -P","cwd":"link","shell":"sh"})").value();
  const shell::ShellTool shell_tool = tool();
  auto preview = shell_tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(text_of(shell_tool.invoke(args, preview->target, context, {})),
            "exit code 0 (0.0 s)\n" + tree.at("ws/a").native() + "\n");

  // The link now leads elsewhere: the approval was for a/.
  std::filesystem::remove(tree.at("ws/link"));
  tree.symlink("ws/link", "b");
  EXPECT_EQ(
      text_of(shell_tool.invoke(args, preview->target, context, {})),
      fmt::format("`cwd` resolved to {} when the call was assessed but now resolves to {}; nothing was done",
                  tree.at("ws/a").native(), tree.at("ws/b").native()));
  EXPECT_EQ(text_of(shell_tool.invoke(args, {}, context, {})),
            "`cwd` was not assessed before the call; nothing was done");
}

TEST_F(ShellRun, AMissingInterpreterFailsToStart) {
  tree.mkdir("nothing");
  ScopedEnv empty_path("PATH", tree.at("nothing").native());
  const ToolOutput output = run_call(tool(), call_args("echo hi", "bash"), context);
  EXPECT_EQ(text_of(output), "failed to start bash: No such file or directory (os error 2)");
  EXPECT_TRUE(output.is_error);
}

// The default is bash where there is one (shown as such in the approval), else sh.
TEST_F(ShellRun, TheDefaultFollowsWhatIsOnPath) {
  const char* system_path = std::getenv("PATH");
  ASSERT_NE(system_path, nullptr);
  auto bash = shell::resolve_program("bash", system_path);
  ASSERT_TRUE(bash.has_value());
  tree.mkdir("bash-bin");
  ASSERT_EQ(::symlink(bash->c_str(), tree.at("bash-bin/bash").c_str()), 0);
  struct Case {
    std::string path;
    const char* shown;
    const char* output;
  };
  const Case cases[] = {
      {tree.at("bin").native(), "sh", "sh\n"},
      {tree.at("bash-bin").native() + ":" + tree.at("bin").native(), "bash (no profile)", "bash is bash\n"},
  };
  const json::Value args = json::parse(R"({"command":"echo $0 ${BASH_VERSION:+is bash}"})").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ScopedEnv path("PATH", c.path);
    auto preview = tool().assess(args, context);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(std::get<tolvar::records::approval_detail::Command>(preview->detail).shell, c.shown);
    EXPECT_EQ(text_of(tool().invoke(args, preview->target, context, {})),
              std::string("exit code 0 (0.0 s)\n") + c.output);
  }
}

}  // namespace
