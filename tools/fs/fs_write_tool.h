#pragma once
// fs_write: creates a text file, replaces a file's whole text, or appends to a file.
//
// Modes: "create" (the default) refuses when anything already stands at the path, also something that
// appeared after the preview (the file is created exclusively); "overwrite" creates or empties the file;
// "append" creates it or writes at its end. Missing folders on the way are created first. The bytes
// written are exactly those of `content`, in place (no temporary file, no rename, no backup).
//
// The preview shows "Create {}" or "Modify {}" and the diff of the file's text before and after; see
// tools/write_preview.h for its limits.

#include "base/runtime/clock.h"
#include "tools/tool.h"

namespace tolvar::tools::fs {

class FsWriteTool final : public Tool {
 public:
  /// `clock` times the preview's diff; it must outlive the tool.
  explicit FsWriteTool(const base::runtime::MonotonicClock& clock = base::runtime::steady_monotonic_clock())
      : m_clock(clock) {}

  [[nodiscard]] records::ToolSpec spec() const override;
  [[nodiscard]] std::expected<ToolPreview, std::string> assess(const json::Value& args,
                                                               const ToolContext& context) const override;
  [[nodiscard]] ToolOutput invoke(json::Value args, const AssessedTarget& target, const ToolContext& context,
                                  std::stop_token token) const override;
  [[nodiscard]] ToolTimeout timeout(const json::Value& args) const override { return default_timeout(args); }

 private:
  const base::runtime::MonotonicClock& m_clock;
};

}  // namespace tolvar::tools::fs
