/*
 * Builds the argument list of each interpreter and searches PATH values for executable files. Both
 * searches walk the entries with any_path_entry and judge a candidate with is_executable_file.
 * find_on_path reads the PATH of this process to pick the default interpreter; resolve_program
 * takes the child's PATH and yields the file to start.
 */
#include "tools/shell/shell_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tolvar::tools::shell {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // A directory usually has its execute bit set and would pass access(), hence the test for a
  // regular file.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Calls `visit` with each entry of a PATH value in order, the empty ones included; stops at the first
// for which it returns true.
template <typename Visit>
bool any_path_entry(std::string_view path_value, Visit visit) {
  for (;;) {
    const std::size_t colon = path_value.find(':');
    // The entry is visited before the end is tested, so the last one counts too: "a::b" gives "a",
    // "" and "b", and an empty value gives one empty entry.
    if (visit(path_value.substr(0, colon))) return true;
    if (colon == std::string_view::npos) return false;
    path_value.remove_prefix(colon + 1);
  }
}

// What execvp searches when PATH is not set.
std::string default_search_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string value(size, '\0');
  ::confstr(_CS_PATH, value.data(), size);
  // The size from confstr includes the closing NUL, which would otherwise become part of the last
  // directory's name.
  value.resize(size - 1);
  return value;
}

}  // namespace

// The command travels as one argument without quoting; the interpreter alone splits and expands
// it.
ShellCommandLine build_shell_command(ShellKind kind, std::string_view command) {
  switch (kind) {
    case ShellKind::Bash:
      return ShellCommandLine{.program = "bash", .args = {"-lc", std::string(command)}};
    case ShellKind::BashNoProfile:
      // Bash wants its long options ahead of the single-letter ones.
      return ShellCommandLine{.program = "bash",
                              .args = {"--noprofile", "--norc", "-c", std::string(command)}};
    case ShellKind::Sh:
      break;
  }
  return ShellCommandLine{.program = "sh", .args = {"-c", std::string(command)}};
}

StartUpFileVariables start_up_file_variables(ShellKind kind) {
  return kind == ShellKind::Bash ? StartUpFileVariables::Keep : StartUpFileVariables::Drop;
}

bool find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  return any_path_entry(path, [&](std::string_view entry) {
    return is_executable_file(entry.empty() ? std::filesystem::path(name)
                                            : std::filesystem::path(entry) / name);
  });
}

std::expected<std::filesystem::path, int> resolve_program(std::string_view name,
                                                          std::optional<std::string_view> path_value) {
  // This string must live through the search, which works on views into it. It is filled only when
  // PATH is absent: a PATH that is set but empty finds nothing.
  const std::string fallback = path_value ? std::string() : default_search_path();
  std::filesystem::path found;
  any_path_entry(path_value.value_or(fallback), [&](std::string_view entry) {
    if (entry.empty()) return false;
    std::filesystem::path candidate = std::filesystem::path(entry) / name;
    if (!is_executable_file(candidate)) return false;
    found = std::move(candidate);
    return true;
  });
  if (found.empty()) return std::unexpected(ENOENT);
  return found;
}

}  // namespace tolvar::tools::shell
