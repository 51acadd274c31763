/*
 * Turns the JSON arguments of one call, together with the settings, into an interpreter, a time
 * limit, a command text and a working directory. The functions share no state, and those that can
 * fail return the message for the user instead of throwing. The three timeout functions build on
 * each other: timeout_cap bounds both default_limit and what resolve_timeout accepts from the
 * call.
 */
#include "tools/shell/shell_args.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/white_space.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/workspace_path.h"
#include "tools/shell/shell_command.h"
#include "tools/tool_args.h"

namespace tolvar::tools::shell {

namespace json = base::json;

std::string_view shell_kind_name(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "bash";
    case ShellKind::Sh:
      return "sh";
    case ShellKind::BashNoProfile:
      return "bash (no profile)";
  }
  return "sh";
}

ShellKind default_shell_kind() {
  // This looks at the PATH of this process, while resolve_program later searches the PATH of the
  // child.
  return find_on_path("bash") ? ShellKind::BashNoProfile : ShellKind::Sh;
}

std::expected<ShellKind, std::string> parse_shell_kind(std::optional<std::string_view> shell,
                                                       ShellKind default_kind) {
  // The messages below show this trimmed, lower-cased copy, so " PowerShell " is reported as
  // `powershell`.
  std::string name = base::text::to_lower_ascii(base::text::trim_white_space(shell.value_or("")));
  if (name.empty() || name == "default") return default_kind;
  if (name == "bash") return ShellKind::Bash;
  if (name == "sh") return ShellKind::Sh;
  if (name == "powershell" || name == "pwsh" || name == "cmd")
    return std::unexpected(fmt::format("shell `{}` is not available on linux", name));
  return std::unexpected(fmt::format("unknown shell `{}`", name));
}

std::uint64_t timeout_cap(std::uint64_t max_timeout_s) {
  // A setting of 0 means 1 second, not "no limit"; 5000 gives 600 and 300 stays 300.
  return max_timeout_s == 0 ? 1 : std::min<std::uint64_t>(max_timeout_s, 600);
}

std::uint64_t default_limit(std::uint64_t default_timeout_s, std::uint64_t max_timeout_s) {
  // The cap is at least 1, so the result is never 0: a default of 900 with a maximum of 300 gives
  // 300.
  return default_timeout_s == 0 ? 1 : std::min(default_timeout_s, timeout_cap(max_timeout_s));
}

std::expected<std::uint64_t, std::string> resolve_timeout(std::uint64_t default_timeout_s,
                                                          std::uint64_t max_timeout_s,
                                                          const json::Value& args) {
  const std::uint64_t cap = timeout_cap(max_timeout_s);
  const std::optional<std::uint64_t> asked = whole_number_arg(args, "timeout_s");
  if (!asked) return default_limit(default_timeout_s, max_timeout_s);
  if (*asked == 0) return std::unexpected("`timeout_s` must be ≥ 1");
  // A limit that is too large is refused, not cut down to the cap as the settings are.
  if (*asked > cap) return std::unexpected(fmt::format("`timeout_s` must be ≤ {}", cap));
  return *asked;
}

std::expected<std::string_view, std::string> command_arg(const json::Value& args) {
  const std::string_view command = base::text::trim_white_space(string_arg(args, "command").value_or(""));
  if (command.empty()) return std::unexpected("`command` must not be empty");
  // The search is for the character '\0'; the string "\0" would count as empty and match every
  // command.
  if (command.find('\0') != std::string_view::npos)
    return std::unexpected("`command` must not contain NUL (U+0000)");
  // This is a view, not a copy, so the caller must keep `args` alive while using it.
  return command;
}

std::expected<ShellCwd, std::string> resolve_shell_cwd(const records::ShellConfig& config,
                                                       const json::Value& args,
                                                       std::span<const std::filesystem::path> roots) {
  const std::string_view cwd = base::text::trim_white_space(string_arg(args, "cwd").value_or(""));
  if (!cwd.empty()) {
    // Bytes below 0x20 are always whole characters in UTF-8, never parts of a longer one.
    auto control =
        std::find_if(cwd.begin(), cwd.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    // The bytes are compared as unsigned, since a plain char of 0x80 or more can be negative and
    // would pass for a control character.
    if (control != cwd.end())
      return std::unexpected(fmt::format("`cwd` must not contain control characters (found U+{:04X})",
                                         static_cast<unsigned char>(*control)));
    const fs::ResolvedPath resolved = fs::resolve_tool_path(roots, cwd);
    return ShellCwd{.path = resolved.path, .outside = !resolved.inside};
  }
  if (config.default_cwd && !base::text::trim_white_space(*config.default_cwd).empty())
    return ShellCwd{.path = *config.default_cwd};
  if (!roots.empty()) return ShellCwd{.path = roots.front()};
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  // An unreadable current directory is no error here; prepare_call refuses the empty path, because
  // it names no directory.
  return ShellCwd{.path = error ? std::filesystem::path() : std::move(current)};
}

}  // namespace tolvar::tools::shell
