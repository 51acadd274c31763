#pragma once
// shell_exec: runs one command line through bash or sh on the user's computer.
//
// The tool holds a copy of the shell settings taken when the run starts, so its schema (the largest
// `timeout_s`) and its limits stay fixed for the run. `assess` reads the arguments (shell_args.h),
// names the hard-guard row the command matches and describes the call for the approval question;
// `invoke` runs it (shell_runner.h) in the working directory the assessment resolved (the preview's
// target), and refuses when that directory now resolves elsewhere. `timeout` is the call's own limit
// plus 15 s, so the runner's own time-out reports first.

#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "base/json/value.h"
#include "base/runtime/clock.h"
#include "records/shell_config.h"
#include "tools/tool.h"

namespace tolvar::tools::shell {

/// What the shell tool needs from around it besides its settings.
struct ShellRuntime {
  /// Times a call's limit, its graces and the elapsed time it reports. Must outlive the tool.
  base::runtime::MonotonicClock* clock = &base::runtime::steady_monotonic_clock();
  /// Whether the emergency stop is latched; no command starts while it is. Unset: there is no latch.
  std::function<bool()> emergency_stop_latched{};
};

/// The description offered to the model.
inline constexpr std::string_view kShellDescription =
    "Run a shell command on the user's computer (Linux: bash without profile or rc files by default, "
    "shell=\"bash\" for a login shell, or shell=\"sh\"). stdin is closed; "
    "output is capped (head + tail). The whole process tree is killed on timeout, on stop, and when the "
    "command returns (background processes do not survive). Secrets are removed from the environment. "
    "The user approves each call unless they allowed the exact command.";

class ShellTool final : public Tool {
 public:
  explicit ShellTool(records::ShellConfig config, ShellRuntime runtime = {})
      : m_config(std::move(config)), m_runtime(std::move(runtime)) {}

  const records::ShellConfig& config() const { return m_config; }
  const ShellRuntime& runtime() const { return m_runtime; }

  [[nodiscard]] records::ToolSpec spec() const override;
  /// Fails with "`command` must not be empty" (or the NUL refusal), the shell's, the time limit's or
  /// the working directory's text (shell_args.h).
  [[nodiscard]] std::expected<ToolPreview, std::string> assess(const json::Value& args,
                                                               const ToolContext& context) const override;
  /// Runs the call (shell_runner.h); `target` must be the preview's.
  [[nodiscard]] ToolOutput invoke(json::Value args, const AssessedTarget& target, const ToolContext& context,
                                  std::stop_token token) const override;
  /// The call's limit plus 15 s; none when `timeout_s` is refused.
  [[nodiscard]] ToolTimeout timeout(const json::Value& args) const override;

 private:
  records::ShellConfig m_config;
  ShellRuntime m_runtime;
};

}  // namespace tolvar::tools::shell
