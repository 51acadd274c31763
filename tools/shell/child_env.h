#pragma once
// The environment a `shell_exec` command gets: the application's own, read anew for every call, without
// the variables whose names look like secrets (API keys, tokens, passwords, the program's own settings).
// Nothing is added and no value is changed.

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

/// The application's environment at this moment, in the order the system lists it, without the secret
/// names. An entry's name ends at the first "=" after its first character; an entry with no such "="
/// is left out.
[[nodiscard]] std::vector<EnvVar> child_env_vars();

}  // namespace tolvar::tools::shell
