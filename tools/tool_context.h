#pragma once
// ToolContext: what every tool call of one run receives besides its arguments. The application shell
// builds it once per run; tools read it and never change it.

#include <filesystem>
#include <string>
#include <vector>

#include "tools/pause_gate.h"

namespace tolvar::tools {

struct ToolContext {
  /// The settings' workspace roots in canonical form; relative paths resolve against the first one.
  std::vector<std::filesystem::path> workspace_roots{};
  /// Host names that web_fetch may contact although they look local; empty for runs the user starts.
  std::vector<std::string> exempt_hosts{};
  /// The run's pause gate.
  PauseGate pause{};
};

}  // namespace tolvar::tools
