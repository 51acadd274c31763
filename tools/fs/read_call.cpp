/*
 * Builds the preview of a read from a path that is already resolved, leaving the judgement of that
 * path to assess_read_path.
 */
#include "tools/fs/read_call.h"

#include <fmt/format.h>

#include "records/approval.h"

namespace tolvar::tools::fs {

ToolPreview assess_read_call(std::string_view tool, std::string_view summary_verb,
                             const base::json::Value& args, const ResolvedPath& resolved,
                             std::string_view summary_suffix) {
  ToolPreview preview;
  preview.assessment = assess_read_path(tool, resolved);
  // No space is put before the suffix, so callers include their own.
  preview.summary = fmt::format("{} {}{}", summary_verb, path_text(resolved.path), summary_suffix);
  preview.detail = records::approval_detail::Generic{args};
  return preview;
}

}  // namespace tolvar::tools::fs
