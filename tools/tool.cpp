#include "tools/tool.h"

namespace tolvar::tools {

ToolTimeout default_timeout(const json::Value& /*args*/) {
  return std::nullopt;
}

}  // namespace tolvar::tools

namespace tolvar::base::json {
template struct RecordCodec<tools::ToolPreview>;
}  // namespace tolvar::base::json
