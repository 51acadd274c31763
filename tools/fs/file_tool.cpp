/*
 * Adapts a definition's two function pointers to the Tool interface. The target that assess puts
 * into its preview is what invoke later takes, so invoke relies on an earlier assess. A path that
 * path_arg refuses ends either step before the definition's function runs.
 */
#include "tools/fs/file_tool.h"

#include <cassert>
#include <utility>

#include "base/json/json.h"
#include "base/try.h"
#include "tools/fs/file_tool_args.h"

namespace tolvar::tools::fs {

records::ToolSpec FileTool::spec() const {
  auto parameters = json::parse(m_definition.parameters);
  // Where NDEBUG drops the assert, a schema that does not parse becomes an empty object below.
  assert(parameters && "a file tool's schema is valid JSON");
  return records::ToolSpec{.name = std::string(m_definition.name),
                           .description = std::string(m_definition.description),
                           .parameters = parameters ? std::move(*parameters) : json::Value::object()};
}

std::expected<ToolPreview, std::string> FileTool::assess(const json::Value& args,
                                                         const ToolContext& context) const {
  const std::string_view text = TRY(path_arg(args));
  const ResolvedPath resolved = resolve_tool_path(context.workspace_roots, text);
  ToolPreview preview = TRY(m_definition.assess(args, resolved, m_clock));
  // Set last, as it replaces any target the definition left and needs the outside_workspace it
  // decided.
  preview.target =
      AssessedTarget{.path = resolved.path, .outside_workspace = preview.assessment.outside_workspace};
  return preview;
}

ToolOutput FileTool::invoke(json::Value args, const AssessedTarget& target, const ToolContext& context,
                            std::stop_token token) const {
  auto text = path_arg(args);
  if (!text) return tool_error(std::move(text).error());
  auto path = resolve_for_invoke(target, context.workspace_roots, *text);
  if (!path) return tool_error(std::move(path).error());
  return m_definition.act(args, *path, context, std::move(token));
}

}  // namespace tolvar::tools::fs
