#include "tools/fs/read_call.h"

#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "records/approval.h"
#include "tools/fs/file_tool_args.h"

namespace tolvar::tools::fs {

std::expected<ToolPreview, std::string> assess_read_call(std::string_view tool, std::string_view summary_verb,
                                                         const base::json::Value& args,
                                                         const ToolContext& context,
                                                         std::string_view summary_suffix) {
  const std::string_view text = TRY(path_arg(args));
  ResolvedPath resolved = resolve_tool_path(context.workspace_roots, text);
  ToolPreview preview;
  preview.assessment = assess_read_path(tool, resolved);
  preview.target = assessed_target(resolved, preview.assessment);
  preview.summary = fmt::format("{} {}{}", summary_verb, path_text(resolved.path), summary_suffix);
  preview.detail = records::approval_detail::Generic{args};
  return preview;
}

std::expected<ResolvedPath, std::string> path_for_invoke(const base::json::Value& args,
                                                         const AssessedTarget& target,
                                                         const ToolContext& context) {
  const std::string_view text = TRY(path_arg(args));
  InvokePath path = TRY(resolve_for_invoke(target, context.workspace_roots, text));
  return std::move(path.resolved);
}

}  // namespace tolvar::tools::fs
