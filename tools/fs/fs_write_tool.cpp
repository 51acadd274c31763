#include "tools/fs/fs_write_tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/try.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/nofollow.h"
#include "tools/fs/regular_file.h"
#include "tools/fs/write_preview.h"

namespace tolvar::tools::fs {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kCreate = "create";
constexpr std::string_view kOverwrite = "overwrite";
constexpr std::string_view kAppend = "append";

struct WriteArgs {
  std::string_view path;
  std::string_view content;
  std::string_view mode;
};

std::expected<WriteArgs, std::string> read_args(const Value& args) {
  const std::string_view path = TRY(path_arg(args));
  return WriteArgs{path, string_arg(args, "content").value_or(""),
                   string_arg(args, "mode").value_or(kCreate)};
}

std::optional<WriteMode> write_mode_of(std::string_view mode) {
  if (mode == kCreate) return WriteMode::CreateNew;
  if (mode == kOverwrite) return WriteMode::Truncate;
  if (mode == kAppend) return WriteMode::Append;
  return std::nullopt;
}

ToolOutput write_file(const InvokePath& target, const WriteArgs& args) {
  const fs::path& path = target.resolved.path;
  const std::string shown = path_text(path);
  // Folders first, whatever the mode: they stay even when the write then fails.
  if (path.has_relative_path()) {
    if (auto made = open_folder_nofollow(path.parent_path(), CreateFolders::Yes); !made)
      return tool_error(
          fmt::format("{}: {}", path_text(path.parent_path()), base::os_error_text(made.error())));
  }
  const std::optional<WriteMode> mode = write_mode_of(args.mode);
  if (!mode) return tool_error(fmt::format("unknown mode `{}`", args.mode));

  auto place = open_parent_nofollow(path);
  if (!place) return tool_error(fmt::format("{}: {}", shown, base::os_error_text(place.error())));
  const std::string already_exists = fmt::format("{} already exists (use mode overwrite or append)", shown);
  // Anything standing there counts, a link whose target is missing included: it is never written through.
  if (*mode == WriteMode::CreateNew && stat_nofollow(place->folder.get(), place->name))
    return tool_error(already_exists);
  const OtherLinks others = target.assessed_outside ? OtherLinks::Allow : OtherLinks::Refuse;
  auto written = write_regular_file(place->folder.get(), place->name, args.content, *mode, others);
  if (!written) {
    // Something appeared between the look and the exclusive create.
    if (*mode == WriteMode::CreateNew && written.error() == FileError{FileError::Kind::Os, EEXIST})
      return tool_error(already_exists);
    return tool_error(fmt::format("{}: {}", shown, written.error().text()));
  }
  return tool_text(fmt::format("wrote {} bytes to {} ({})", args.content.size(), shown, args.mode));
}

}  // namespace

ToolSpec FsWriteTool::spec() const {
  Value string_type = Value::object();
  string_type["type"] = "string";
  Value mode = Value::object();
  mode["type"] = "string";
  mode["enum"] = Value::array({"create", "overwrite", "append"});
  Value parameters = Value::object();
  parameters["type"] = "object";
  parameters["properties"]["path"] = string_type;
  parameters["properties"]["content"] = string_type;
  parameters["properties"]["mode"] = std::move(mode);
  parameters["required"] = Value::array({"path", "content"});
  parameters["additionalProperties"] = false;
  return ToolSpec{"fs_write", "Write a text file. mode: create (fails if it exists), overwrite, or append.",
                  std::move(parameters)};
}

std::expected<ToolPreview, std::string> FsWriteTool::assess(const json::Value& args,
                                                            const ToolContext& context) const {
  const auto call = TRY(read_args(args));
  ResolvedPath resolved = resolve_tool_path(context.workspace_roots, call.path);
  const std::string shown = path_text(resolved.path);

  const CurrentFile current = read_current_file(resolved.path);
  const bool exists = current.state != CurrentFile::State::Unreadable;
  records::approval_detail::Diff detail;
  detail.path = shown;
  detail.new_file = !exists;
  switch (current.state) {
    case CurrentFile::State::Unreadable:
      detail.diff = preview_diff(shown, "", call.content, m_clock);
      break;
    case CurrentFile::State::Text: {
      const std::string new_text =
          call.mode == kAppend ? current.text + std::string(call.content) : std::string(call.content);
      detail.diff = preview_diff(shown, current.text, new_text, m_clock);
      break;
    }
    case CurrentFile::State::TooLarge:
      detail.diff = kPreviewFileTooLarge;
      break;
    case CurrentFile::State::NotUtf8:
      detail.diff = kPreviewNotUtf8;
      break;
  }

  ToolPreview preview;
  preview.assessment = check_write_target("fs_write", resolved, regular_file_links(resolved.path));
  m_assessed.remember(call.path, resolved, preview.assessment.outside_workspace);
  preview.summary = fmt::format("{} {}", exists ? "Modify" : "Create", shown);
  preview.detail = std::move(detail);
  return preview;
}

ToolOutput FsWriteTool::invoke(json::Value args, const ToolContext& context,
                               std::stop_token /*token*/) const {
  auto call = read_args(args);
  if (!call) return tool_error(std::move(call).error());
  auto resolved = m_assessed.resolve_for_invoke(context.workspace_roots, call->path);
  if (!resolved) return tool_error(std::move(resolved).error());
  return write_file(*resolved, *call);
}

}  // namespace tolvar::tools::fs
