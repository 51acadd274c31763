#include "tools/tool.h"

namespace tolvar::tools {

ToolTimeout default_timeout(const json::Value& /*args*/) {
  return std::nullopt;
}

}  // namespace tolvar::tools
