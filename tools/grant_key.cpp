/*
 * Builds the rule key by testing whether a qualifier is set, not its text, so an empty one gives
 * "tool.".
 */
#include "tools/grant_key.h"

namespace tolvar::tools {

std::string rule_key(const ToolAssessment& assessment) {
  if (!assessment.qualifier) return assessment.tool;
  std::string key;
  key.reserve(assessment.tool.size() + 1 + assessment.qualifier->size());
  key.append(assessment.tool).append(".").append(*assessment.qualifier);
  return key;
}

}  // namespace tolvar::tools
