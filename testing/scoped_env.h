#pragma once
// One environment variable set (or removed) for the life of an object, and put back as it was after.
//
//   ScopedEnv path("PATH", "/tmp/bin");      // PATH=/tmp/bin until `path` goes
//   ScopedEnv user("USER", std::nullopt);    // USER unset until then
//
// The environment is the process's: use it only where no other thread reads or writes it meanwhile.

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvar::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(m_old); }

 private:
  void set(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(m_name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }

  std::string m_name;
  std::optional<std::string> m_old;
};

}  // namespace tolvar::testing
