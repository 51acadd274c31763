#pragma once
// The key under which per-tool rules and run grants find a call. Session grants and always-allow
// entries use the pair of tool name and the assessment's own `grant_key` instead.

#include <string>

#include "tools/tool_assessment.h"

namespace tolvar::tools {

/// "{tool}.{qualifier}" when the assessment has a qualifier (also an empty one), else the tool name.
/// `computer` with qualifier "control" gives "computer.control"; `shell_exec` gives "shell_exec".
[[nodiscard]] std::string rule_key(const ToolAssessment& assessment);

}  // namespace tolvar::tools
