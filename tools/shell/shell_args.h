#pragma once
// Reading the arguments of a `shell_exec` call: the command, the interpreter, the time limit and the
// working directory. The assessment and the invocation read them with these same functions, each at its
// own moment. The argument checker has held the arguments against the schema before, but nothing here
// relies on it: what does not have the expected form counts as absent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "records/shell_config.h"

namespace tolvar::tools::shell {

/// The interpreter of one call. On Linux a call can choose bash (a login shell) or sh, and by default
/// gets bash without its profile and rc files; PowerShell and cmd are refused.
enum class ShellKind {
  /// "bash": a login shell, which runs the user's profile first.
  Bash,
  /// "sh".
  Sh,
  /// What "default" stands for where there is a bash: bash that reads no profile and no rc file, so the
  /// command sees the environment exactly as this program passes it.
  BashNoProfile,
};

/// "bash", "sh" or "bash (no profile)", as the approval detail shows it.
[[nodiscard]] std::string_view shell_kind_name(ShellKind kind);

/// The interpreter that "default" stands for: BashNoProfile when "bash" is found on the application's
/// PATH, else Sh. Looks at the file system on every call.
[[nodiscard]] ShellKind default_shell_kind();

/// The interpreter a call asks for. No `shell`, or a blank one, means "default"; the name is trimmed
/// and its ASCII letters lower-cased. "default" gives `default_kind`, "bash" Bash and "sh" Sh;
/// "powershell", "pwsh" and "cmd" fail with "shell `{}` is not available on linux"; any other name
/// fails with "unknown shell `{}`".
[[nodiscard]] std::expected<ShellKind, std::string> parse_shell_kind(std::optional<std::string_view> shell,
                                                                     ShellKind default_kind);

/// The largest limit a call may ask for: `max_timeout_s` within 1 to 600.
[[nodiscard]] std::uint64_t timeout_cap(std::uint64_t max_timeout_s);

/// The limit of a call that asks for none: `default_timeout_s` within 1 to the cap.
[[nodiscard]] std::uint64_t default_limit(std::uint64_t default_timeout_s, std::uint64_t max_timeout_s);

/// The call's time limit in whole seconds. A `timeout_s` that is a whole number is used when it lies
/// within 1 to the cap and fails otherwise ("`timeout_s` must be ≥ 1", "`timeout_s` must be ≤ {cap}");
/// anything else (absent, a fraction, a negative number, another type) gives the default limit.
[[nodiscard]] std::expected<std::uint64_t, std::string> resolve_timeout(std::uint64_t default_timeout_s,
                                                                        std::uint64_t max_timeout_s,
                                                                        const base::json::Value& args);

/// The command: the `command` argument trimmed of white space. Fails with "`command` must not be empty"
/// when it is absent, not a string or blank, and with "`command` must not contain NUL (U+0000)" when a
/// NUL is in it: the interpreter would get the text only up to the NUL, which is not what was approved.
[[nodiscard]] std::expected<std::string_view, std::string> command_arg(const base::json::Value& args);

/// The working directory of a call, and whether it lies outside the workspace roots.
struct ShellCwd {
  std::filesystem::path path{};
  bool outside = false;

  bool operator==(const ShellCwd&) const = default;
};

/// The working directory, in this order of choice:
///  1. a `cwd` that is a string and not blank: resolved against the roots like a file tool's path
///     (tools/fs/workspace_path.h); outside when it does not lie under a root;
///  2. the setting `default_cwd` when set and not blank, as written (never outside);
///  3. the first workspace root;
///  4. the process's current directory, or an empty path when it cannot be read.
/// Fails only for a `cwd` holding a control character (U+0000 to U+001F) between its trimmed ends,
/// "`cwd` must not contain control characters (found U+0000)": the system reads a path only up to a NUL,
/// so "ws/..\u0000" would be judged inside the workspace and then run in its parent.
[[nodiscard]] std::expected<ShellCwd, std::string> resolve_shell_cwd(
    const records::ShellConfig& config, const base::json::Value& args,
    std::span<const std::filesystem::path> roots);

}  // namespace tolvar::tools::shell
