// tool_probe: runs one tool call the way a run does, without asking anyone, and prints what came of it.
// It knows the built-in tools and shell_exec with the default shell settings; with --fake-desktop also
// the computer tool (default settings) over the recording fake desktop (testing/desktop_fake.h), after
// whose output it prints a last line {"desktop_calls":[…]} with the backend calls the fake saw; with
// --real-desktop the computer tool over the desktop backend the application opens (the X display of
// DISPLAY).
//
//   tool_probe [--root DIR]... [--invoke] [--time-limit SECONDS] [--fake-desktop|--real-desktop]
//              TOOL ARGS_JSON
//   tool_probe [same options] --calls TOOL
//
// The roots become the run's workspace roots (canonicalised as a run does; relative paths resolve against
// the first). The probe checks the arguments against the tool's schema and assesses the call, then
// prints one JSON line: the preview {"assessment":…,"summary":…,"detail":…}, or {"error":"…"} with the
// exact text the model would get. With --invoke, after a preview it invokes the call (handing it the
// preview's target, as a run does) and prints a second line {"parts":[…],"is_error":…}. ARGS_JSON that is not
// JSON reaches the checker the way a provider hands it over, as the raw text under "__invalid_json".
//
// With --calls the probe reads one ARGS_JSON per line of stdin and runs them one after another on the same
// tool and the same run context, as the calls of one run; after each call's lines it prints
// {"pause_reason":…}, the run's pause reason then (null while the run may go on).
//
// The call runs under its time limit as in a run: the tool's own, else --time-limit (120 s when not
// given). Past it the probe stops the call's token and prints the run's "timed out after {} s" as the
// output, then waits for the tool to end before it exits, so a tool that goes on working after its stop
// keeps the probe from ending.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/runtime/blocking_pool.h"
#include "computer-use/computer_tool.h"
#include "computer-use/x11/open_desktop.h"
#include "testing/desktop_fake.h"
#include "tools/argument_checker.h"
#include "tools/builtin/builtin_tools.h"
#include "tools/fs/workspace_path.h"
#include "tools/shell/shell_tool.h"
#include "tools/tool.h"

namespace {

namespace json = tolvar::base::json;
namespace tools = tolvar::tools;

int usage() {
  std::cerr << "usage: tool_probe [--root DIR]... [--invoke] [--time-limit SECONDS] "
               "[--fake-desktop|--real-desktop] TOOL ARGS_JSON\n"
               "       tool_probe [same options] --calls TOOL  (one ARGS_JSON per line of stdin)\n";
  return 2;
}

// Invokes the call on a thread of its own and waits for it up to `limit` (real time: this is a probe).
tools::ToolOutput invoke_with_limit(const tools::Tool& tool, json::Value args,
                                    const tools::AssessedTarget& target, const tools::ToolContext& context,
                                    std::chrono::nanoseconds limit) {
  std::promise<tools::ToolOutput> done;
  std::future<tools::ToolOutput> output = done.get_future();
  std::jthread call(
      [&](std::stop_token token) { done.set_value(tool.invoke(std::move(args), target, context, token)); });
  if (output.wait_for(limit) == std::future_status::ready) return output.get();
  // The thread is stopped and joined when `call` goes: the probe ends only once the tool has.
  return tools::tool_error(
      fmt::format("timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

void print_error(std::string_view text) {
  json::Value line = json::Value::object();
  line["error"] = std::string(text);
  std::cout << json::to_json(line) << "\n";
}

// Checks, assesses and (with `invoke`) runs one call, printing its lines.
void run_call(const tools::ToolRegistry& registry, const std::string& name, std::string_view args_text,
              const tools::ToolContext& context, bool invoke, std::chrono::nanoseconds time_limit) {
  auto parsed = json::parse(args_text);
  json::Value args = json::Value::object();
  if (parsed)
    args = std::move(*parsed);
  else
    args[std::string(tools::kInvalidJsonKey)] = std::string(args_text);

  auto found = registry.find(name);
  if (found == registry.end()) return print_error(fmt::format("unknown tool `{}`", name));
  const tools::Tool& tool = *found->second;
  if (auto valid = tools::validate_tool_args(tool.spec().parameters, args); !valid)
    return print_error(fmt::format("invalid arguments: {}", valid.error()));
  auto preview = tool.assess(args, context);
  if (!preview) return print_error(preview.error());
  std::cout << json::to_json(*preview) << "\n";
  if (invoke) {
    const std::chrono::nanoseconds limit = tool.timeout(args).value_or(time_limit);
    const tools::ToolOutput output =
        invoke_with_limit(tool, std::move(args), preview->target, context, limit);
    std::cout << json::to_json(output) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  bool invoke = false;
  bool fake_desktop = false;
  bool real_desktop = false;
  bool calls = false;
  std::chrono::nanoseconds time_limit = std::chrono::seconds(120);  // a run's default
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      roots.emplace_back(argv[++i]);
    } else if (arg == "--invoke") {
      invoke = true;
    } else if (arg == "--fake-desktop") {
      fake_desktop = true;
    } else if (arg == "--real-desktop") {
      real_desktop = true;
    } else if (arg == "--calls") {
      calls = true;
    } else if (arg == "--time-limit" && i + 1 < argc) {
      const std::string_view seconds = argv[++i];
      std::uint32_t value = 0;
      const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
      if (error != std::errc() || end != seconds.data() + seconds.size() || value == 0) return usage();
      time_limit = std::chrono::seconds(value);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != (calls ? 1U : 2U) || (fake_desktop && real_desktop)) return usage();
  const std::string name(positional[0]);

  tools::ToolContext context;
  context.workspace_roots = tools::fs::absolutize_roots(roots);
  tools::ToolRegistry registry = tools::builtin_tools();
  // The shell tool as a run with the default settings gets it.
  tools::register_tool(registry, std::make_shared<tools::shell::ShellTool>(tolvar::records::ShellConfig{}));
  // Declared before the tool, which must not outlive them; the pool goes first, joining its jobs.
  auto recording = std::make_shared<tolvar::testing::RecordingDesktop>();
  tolvar::base::runtime::BlockingPool pool;
  if (fake_desktop || real_desktop) {
    namespace cu = tolvar::computer_use;
    auto desktop = std::make_shared<cu::DesktopHandle>(
        real_desktop ? cu::x11::open_desktop_backend() : std::shared_ptr<cu::DesktopBackend>(recording));
    tools::register_tool(registry,
                         cu::new_computer_tool(std::move(desktop), tolvar::records::default_computer_config(),
                                               cu::ComputerRuntime{.pool = &pool}));
  }

  if (calls) {
    for (std::string line; std::getline(std::cin, line);) {
      run_call(registry, name, line, context, invoke, time_limit);
      json::Value paused = json::Value::object();
      const std::optional<std::string> reason = context.pause.pause_reason();
      paused["pause_reason"] = reason ? json::Value(*reason) : json::Value();
      std::cout << json::to_json(paused) << std::endl;
    }
  } else {
    run_call(registry, name, positional[1], context, invoke, time_limit);
  }
  // The fake's calls, printed last when it is in use.
  if (fake_desktop) {
    json::Value line = json::Value::object();
    line["desktop_calls"] = json::Value::array();
    for (const std::string& call : recording->calls())
      line["desktop_calls"].push_back(call);
    std::cout << json::to_json(line) << "\n";
  }
  return 0;
}
