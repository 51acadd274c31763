#pragma once
// The environment a `shell_exec` command gets: the application's own, read anew for every call, without
// the variables whose names look like secrets (API keys, tokens, passwords, the program's own settings)
// and, for an interpreter that is to read no start-up file, without those that name one. Nothing is
// added and no value is changed.

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::tools::shell {

/// True when `name`, with only a..z turned into capitals, ends with "_API_KEY" or "_TOKEN", is
/// "API_KEY", contains "SECRET" or "PASSWORD", or starts with "TOLVAR_" or "TOLVARAGENT_". Whole-text
/// tests: TOKEN, API_KEYS and TOLVARAGENTX are not secret; github_token and CLIENT_SECRETS are.
[[nodiscard]] bool is_secret_env_name(std::string_view name);

struct EnvVar {
  std::string name{};
  std::string value{};

  bool operator==(const EnvVar&) const = default;
};

/// Whether the variables that name an interpreter's start-up file go to the child: BASH_ENV, which bash
/// reads before every command of a shell that is not interactive, and ENV, which sh (and bash as sh)
/// reads when interactive. Only a shell meant to read the user's start-up files keeps them.
enum class StartUpFileVariables { Keep, Drop };

/// The application's environment at this moment, in the order the system lists it, without the secret
/// names (and without BASH_ENV and ENV when `start_up` says Drop). An entry's name ends at the first "="
/// after its first character; an entry with no such "=" is left out.
[[nodiscard]] std::vector<EnvVar> child_env_vars(StartUpFileVariables start_up = StartUpFileVariables::Keep);

}  // namespace tolvar::tools::shell
