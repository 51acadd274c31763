#pragma once
// The system prompt that introduces the agent, its machine, the date, its workspace and its tools and
// states the safety rules.

#include <filesystem>
#include <string>
#include <vector>

#include "agent-core/agent_config.h"
#include "base/time/instant.h"

namespace tolvar::agent_core {

/// The name of the operating system the prompt tells the model about.
inline constexpr std::string_view kDeviceName = "linux";

/// The prompt for a run with these tools (names in registry order) and workspace roots, dated by the
/// UTC day of `now`. An empty list shows as "(none)"; a root that is not valid UTF-8 shows with U+FFFD
/// in place of the bad bytes. Never fails.
[[nodiscard]] std::string build_system_prompt(const std::vector<std::string>& tool_names,
                                              const std::vector<std::filesystem::path>& workspace_roots,
                                              base::time::UtcInstant now);

/// The same, dated by the system's UTC clock.
[[nodiscard]] std::string build_system_prompt(const std::vector<std::string>& tool_names,
                                              const std::vector<std::filesystem::path>& workspace_roots);

/// The run's prompt: a copy of `config.system_prompt` when set, else the prompt built for the run's
/// tools and workspace roots, dated by the runtime's UTC clock.
[[nodiscard]] std::string system_prompt_for_run(const AgentConfig& config);

}  // namespace tolvar::agent_core
