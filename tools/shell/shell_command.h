#pragma once
// What a `shell_exec` call starts: the interpreter program and its arguments, found on PATH.
//
//   BashNoProfile  ->  bash --noprofile --norc -c <command>   (the default)
//   Bash           ->  bash -lc <command>      (asked for: a login shell, the user's profile runs first)
//   Sh             ->  sh -c <command>
//
// The default reads no start-up file: a profile could export the very secrets the child's environment
// leaves out, replace this program's PATH or print into every result. Nor does sh. So neither gets the
// variables that name a start-up file (BASH_ENV, which bash would read for every command it runs, and
// ENV); only the login bash, asked for by name, reads the user's files (start_up_file_variables).
//
// The interpreter is given as a bare name and found on the PATH of the child's environment when the
// process is started; nothing is cached, so an interpreter installed while the program runs counts from
// the next call on.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/shell/child_env.h"
#include "tools/shell/shell_args.h"

namespace tolvar::tools::shell {

struct ShellCommandLine {
  /// A bare file name, no directory.
  std::string program{};
  /// The arguments after the program's name, in order.
  std::vector<std::string> args{};

  bool operator==(const ShellCommandLine&) const = default;
};

/// The command line of `command` (already trimmed) for `kind`.
[[nodiscard]] ShellCommandLine build_shell_command(ShellKind kind, std::string_view command);

/// Whether the child of `kind` keeps BASH_ENV and ENV: only the login bash does.
[[nodiscard]] StartUpFileVariables start_up_file_variables(ShellKind kind);

/// True when a regular file named `name` that may be executed lies in a directory of the application's
/// PATH (links followed). PATH is split at ":"; an empty entry is the current directory. False when PATH
/// is not set; a directory that cannot be examined counts as not holding the file.
[[nodiscard]] bool find_on_path(std::string_view name);

/// The full path of the program `name` as the child will run it: the first directory of `path_value`
/// (the PATH of the child's environment; the system's default search path when it has none) holding an
/// executable regular file of that name; empty entries are skipped. Fails with the errno value of a
/// missing file (ENOENT) when none has it.
[[nodiscard]] std::expected<std::filesystem::path, int> resolve_program(
    std::string_view name, std::optional<std::string_view> path_value);

}  // namespace tolvar::tools::shell
