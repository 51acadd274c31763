#include "tools/shell/child_env.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace shell = tolvar::tools::shell;

// The names, and whether each is kept, written out by hand.
struct Name {
  const char* name;
  bool kept;
};
constexpr Name kNames[] = {
    {"OPENAI_API_KEY", false},
    {"API_KEY", false},
    {"api_key", false},
    {"npm_config_token", false},
    {"GITHUB_TOKEN", false},
    {"github_token", false},
    {"MY_PASSWORD_FILE", false},
    {"Db_Password", false},
    {"CLIENT_SECRETS", false},
    {"secretive", false},
    {"TOLVAR_AGENT_FORCE_VAULT", false},
    {"TOLVAR_HOME", false},
    {"tolvaragent_x", false},
    {"Mý_TOKEN", false},
    {"TOKEN", true},
    {"SECRE", true},
    {"API_KEYS", true},
    {"MY_API_KEY_ID", true},
    {"TOKENS", true},
    {"TOLVAR", true},
    {"TOLVARAGENTX", true},
    {"XTOLVAR_Y", true},
    {"PATH", true},
    {"HOME", true},
    // Only a..z change case: "é" stays, so this ends in "_TOKÉN", not "_TOKEN".
    {"x_tokén", true},
};

TEST(IsSecretEnvName, JudgesWholeNamesWithAsciiCaseFolded) {
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(shell::is_secret_env_name(n.name), !n.kept);
  }
}

// The process's environment replaced by `entries` (each "NAME=value" or anything else) for the life of
// the object.
class EnvironmentOf {
 public:
  explicit EnvironmentOf(std::vector<std::string> entries) : m_entries(std::move(entries)), m_saved(environ) {
    for (std::string& entry : m_entries)
      m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
    environ = m_pointers.data();
  }
  EnvironmentOf(const EnvironmentOf&) = delete;
  EnvironmentOf& operator=(const EnvironmentOf&) = delete;
  ~EnvironmentOf() { environ = m_saved; }

 private:
  std::vector<std::string> m_entries;
  std::vector<char*> m_pointers;
  char** m_saved;
};

TEST(ChildEnvVars, DropsTheSecretsAndKeepsTheRestAsItIsInOrder) {
  std::vector<std::string> entries;
  std::vector<shell::EnvVar> kept;
  for (const Name& n : kNames) {
    entries.push_back(std::string(n.name) + "=value of " + n.name);
    if (n.kept) kept.push_back({n.name, std::string("value of ") + n.name});
  }
  // A value may hold anything but NUL; a name ends at the first "=" after its first character, so an
  // entry that starts with "=" keeps it; an entry without such "=" is no variable.
  entries.insert(entries.begin() + 3, "ODD= a=b\n\tc ");
  kept.insert(kept.begin(), {"ODD", " a=b\n\tc "});
  entries.push_back("EMPTY=");
  kept.push_back({"EMPTY", ""});
  entries.push_back("=C:=C:\\work");
  kept.push_back({"=C:", "C:\\work"});
  entries.push_back("NO_EQUALS");
  entries.push_back("=");

  EnvironmentOf environment(std::move(entries));
  EXPECT_EQ(shell::child_env_vars(), kept);
}

}  // namespace
