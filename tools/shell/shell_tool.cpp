/*
 * Answers four questions about a shell call: what the model may pass, what the user is asked to
 * approve, how it runs and how long the run may take. The schema, the preview and the run's limit
 * draw on the same two time settings, so the figures they give agree. A call passes through
 * `assess`, which turns raw arguments into a resolved command, shell, limit and directory, and
 * then through `invoke`, which hands the arguments and the assessed target to the runner. The
 * methods are const and keep nothing between calls.
 */
#include "tools/shell/shell_tool.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text/char_boundary.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/try.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/workspace_path.h"
#include "tools/shell/hard_guard.h"
#include "tools/shell/shell_args.h"
#include "tools/shell/shell_runner.h"
#include "tools/tool_args.h"

namespace tolvar::tools::shell {
namespace {

// Counted in Unicode scalars, not bytes, so a cut cannot split a UTF-8 sequence: of 121 two-byte
// characters, 120 are kept, which is 240 bytes.
constexpr std::size_t kSummaryChars = 120;
// The tool's own limit comes first: the run's limit waits this much longer, so that the output so far
// and the word "timed out" come from the runner, with the process tree already killed.
constexpr std::chrono::seconds kRunLimitMargin{15};

// A value that is not valid UTF-8 counts as unset, so the caller can try its next variable. An
// empty value is returned as it is.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string summary(std::string_view command, const std::filesystem::path& cwd) {
  const std::string_view line = base::text::first_line(command);
  const std::string_view shown = base::text::first_scalars(line, kSummaryChars);
  // A newline means that more lines follow; otherwise the sizes differ only when the first line
  // itself was cut. A line of 130 ASCII characters shows 120 and gets the ellipsis, one of exactly
  // 120 does not.
  const bool more = command.find('\n') != std::string_view::npos || shown.size() < line.size();
  return fmt::format("Run `{}{}` in {}", shown, more ? " …" : "", fs::path_text(cwd));
}

}  // namespace

records::ToolSpec ShellTool::spec() const {
  json::Value timeout = json::Value::object();
  timeout["type"] = "integer";
  timeout["minimum"] = 1U;
  timeout["maximum"] = timeout_cap(m_config.max_timeout_s);
  timeout["description"] = fmt::format("Timeout in seconds (default {}).",
                                       default_limit(m_config.default_timeout_s, m_config.max_timeout_s));
  json::Value properties = json::Value::object();
  properties["command"] = {{"type", "string"}, {"description", "The command line to run."}};
  properties["cwd"] = {{"type", "string"},
                       {"description", "Working directory (default: the first workspace root)."}};
  properties["timeout_s"] = std::move(timeout);
  properties["shell"] = {{"type", "string"}, {"enum", {"default", "bash", "sh"}}};
  json::Value parameters = json::Value::object();
  parameters["type"] = "object";
  parameters["required"] = json::Value::array({"command"});
  // Makes the argument checker refuse a misspelt or invented argument instead of letting it pass
  // unnoticed.
  parameters["additionalProperties"] = false;
  parameters["properties"] = std::move(properties);
  return records::ToolSpec{.name = "shell_exec",
                           .description = std::string(kShellDescription),
                           .parameters = std::move(parameters)};
}

std::expected<ToolPreview, std::string> ShellTool::assess(const json::Value& args,
                                                          const ToolContext& context) const {
  // Each TRY returns its error at once, so with several bad arguments this order decides which one
  // is reported.
  const std::string_view command = TRY(command_arg(args));
  const ShellKind kind = TRY(parse_shell_kind(string_arg(args, "shell"), default_shell_kind()));
  const std::uint64_t limit = TRY(resolve_timeout(m_config.default_timeout_s, m_config.max_timeout_s, args));
  const ShellCwd cwd = TRY(resolve_shell_cwd(m_config, args, context.workspace_roots));

  ToolPreview preview;
  // The grant key is the whole command, not the shortened summary: two commands that differ only
  // after the first 120 characters need separate grants.
  preview.assessment = ToolAssessment{.tool = "shell_exec",
                                      .hard_guard = match_hard_guard(command),
                                      .grant_key = std::string(command),
                                      .outside_workspace = cwd.outside,
                                      .permission_class = records::PermissionClass::Execute};
  preview.summary = summary(command, cwd.path);
  std::optional<std::string> runs_as = unicode_env("USER");
  if (!runs_as) runs_as = unicode_env("USERNAME");
  preview.detail = records::approval_detail::Command{.command = std::string(command),
                                                     .cwd = fs::path_text(cwd.path),
                                                     .timeout_s = limit,
                                                     .runs_as = std::move(runs_as),
                                                     .shell = std::string(shell_kind_name(kind))};
  preview.target = AssessedTarget{.path = cwd.path, .outside_workspace = cwd.outside};
  return preview;
}

ToolOutput ShellTool::invoke(json::Value args, const AssessedTarget& target, const ToolContext& context,
                             std::stop_token token) const {
  return run_shell_command(*this, args, target, context, std::move(token));
}

ToolTimeout ShellTool::timeout(const json::Value& args) const {
  auto limit = resolve_timeout(m_config.default_timeout_s, m_config.max_timeout_s, args);
  // The same refusal makes `assess` fail for these arguments, with the text that is dropped here.
  if (!limit) return std::nullopt;
  return std::chrono::seconds(*limit) + kRunLimitMargin;
}

}  // namespace tolvar::tools::shell
