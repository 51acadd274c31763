/*
 * Turns the process's environ array into owned name/value pairs for a child command.
 * child_env_vars walks the array once and splits each entry, and is_secret_env_name judges by the
 * name alone, so a value is never inspected.
 */
#include "tools/shell/child_env.h"

#include <unistd.h>

#include "base/text/case.h"

namespace tolvar::tools::shell {

bool is_secret_env_name(std::string_view name) {
  // Only ASCII letters change case, so the lower-cased name against lower-case words is the same test as
  // the capitalised one against capitals.
  const std::string lower = base::text::to_lower_ascii(name);
  const std::string_view n = lower;
  return n.ends_with("_api_key") || n == "api_key" || n.ends_with("_token") ||
         n.find("secret") != std::string_view::npos || n.find("password") != std::string_view::npos ||
         n.starts_with("tolvar_") || n.starts_with("tolvaragent_");
}

std::vector<EnvVar> child_env_vars(StartUpFileVariables start_up) {
  std::vector<EnvVar> vars;
  // environ itself can be null, for instance after clearenv(); the result is then empty.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Searching from index 1 splits "=C:=C:\work" into "=C:" and "C:\work", while a lone "=" finds
    // nothing and is skipped.
    const std::size_t equals = text.empty() ? std::string_view::npos : text.find('=', 1);
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (is_secret_env_name(name)) continue;
    if (start_up == StartUpFileVariables::Drop && (name == "BASH_ENV" || name == "ENV")) continue;
    vars.push_back(EnvVar{.name = std::string(name), .value = std::string(text.substr(equals + 1))});
  }
  return vars;
}

}  // namespace tolvar::tools::shell
