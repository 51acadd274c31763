#pragma once
// FileTool: the one shape of the five file tools (fs_read, fs_list, fs_search, fs_write, fs_edit).
//
// Each file tool is a FileToolDefinition: its name, description and argument schema, and two steps over
// the call's `path`. FileTool makes a Tool of a definition and does what all five share:
//   - spec: the definition's texts and its schema;
//   - assess: reads `path` (file_tool_args.h), resolves it against the workspace roots, lets the
//     definition classify and describe the call, and puts the resolution into the preview's target;
//   - invoke: reads `path`, resolves it again and holds it to the target (assessed_target.h), then lets
//     the definition carry the call out;
//   - timeout: the caller's default.
// The steps are plain functions and a FileTool holds only its definition and a clock, so one object
// serves any number of calls at once.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/runtime/clock.h"
#include "tools/fs/assessed_target.h"
#include "tools/fs/workspace_path.h"
#include "tools/tool.h"

namespace tolvar::tools::fs {

struct FileToolDefinition {
  /// The tool's name, as the model calls it.
  std::string_view name;
  /// What the tool does, for the model.
  std::string_view description;
  /// The JSON-schema object of the arguments, as JSON text.
  std::string_view parameters;
  /// Classifies and describes the call whose `path` resolved to `resolved`, or fails with the text the
  /// model gets. `clock` times a write preview's diff. The preview's target is FileTool's to set.
  std::expected<ToolPreview, std::string> (*assess)(const json::Value& args, const ResolvedPath& resolved,
                                                    const base::runtime::MonotonicClock& clock);
  /// Carries the call out on `path` (resolved again and held to the assessment), as Tool::invoke does.
  ToolOutput (*act)(const json::Value& args, const InvokePath& path, const ToolContext& context,
                    std::stop_token token);
};

class FileTool final : public Tool {
 public:
  /// `definition` and `clock` must outlive the tool.
  explicit FileTool(const FileToolDefinition& definition,
                    const base::runtime::MonotonicClock& clock = base::runtime::steady_monotonic_clock())
      : m_definition(definition), m_clock(clock) {}

  [[nodiscard]] records::ToolSpec spec() const override;
  [[nodiscard]] std::expected<ToolPreview, std::string> assess(const json::Value& args,
                                                               const ToolContext& context) const override;
  [[nodiscard]] ToolOutput invoke(json::Value args, const AssessedTarget& target, const ToolContext& context,
                                  std::stop_token token) const override;
  [[nodiscard]] ToolTimeout timeout(const json::Value& args) const override { return default_timeout(args); }

 private:
  const FileToolDefinition& m_definition;
  const base::runtime::MonotonicClock& m_clock;
};

}  // namespace tolvar::tools::fs
