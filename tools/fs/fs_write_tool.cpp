/*
 * Carries out the fs_write tool in two steps that share their argument reading: one builds the
 * preview, the other does the write. The preview step reads the current file, diffs it against the
 * text the call would leave, and has the target checked, without changing anything on disk. The
 * write step makes the folders, looks up the mode, opens the parent folder and writes through it.
 * It does not rely on the preview's view of the file, so a refusal may first show up there.
 */
#include "tools/fs/fs_write_tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/try.h"
#include "tools/fs/assessed_target.h"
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

// The arguments besides `path`.
struct WriteArgs {
  // Both fields are views that own no text, so what they point at must outlive this struct.
  std::string_view content;
  std::string_view mode;
};

WriteArgs read_write_args(const Value& args) {
  return WriteArgs{string_arg(args, "content").value_or(""), string_arg(args, "mode").value_or(kCreate)};
}

// The match is exact and case-sensitive: "Overwrite" gives nullopt, which the write reports as an
// unknown mode.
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
    // The error names the parent, not the file: writing file/below.txt where `file` is a regular
    // file reports "file: Not a directory".
    if (auto made = open_folder_nofollow(path.parent_path(), CreateFolders::Yes); !made)
      return tool_error(
          fmt::format("{}: {}", path_text(path.parent_path()), base::os_error_text(made.error())));
  }
  const std::optional<WriteMode> mode = write_mode_of(args.mode);
  if (!mode) return tool_error(fmt::format("unknown mode `{}`", args.mode));

  // The look for an existing entry and the write both use this one open folder, so they cannot
  // land in different folders if the path changes in between.
  auto place = open_parent_nofollow(path);
  if (!place) return tool_error(fmt::format("{}: {}", shown, base::os_error_text(place.error())));
  const std::string already_exists = fmt::format("{} already exists (use mode overwrite or append)", shown);
  // Anything standing there counts, a link whose target is missing included: it is never written through.
  if (*mode == WriteMode::CreateNew && stat_nofollow(place->folder.get(), place->name))
    return tool_error(already_exists);
  // A target assessed as inside the roots is refused if the file has other hard links by now,
  // since one of them may lie outside.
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

std::expected<ToolPreview, std::string> assess_write(const Value& args, const ResolvedPath& resolved,
                                                     const base::runtime::MonotonicClock& clock) {
  const WriteArgs call = read_write_args(args);
  const std::string shown = path_text(resolved.path);

  const CurrentFile current = read_current_file(resolved.path);
  // Unreadable counts as absent: the summary then says "Create" and the diff starts from empty
  // text.
  const bool exists = current.state != CurrentFile::State::Unreadable;
  records::approval_detail::Diff detail;
  detail.path = shown;
  detail.new_file = !exists;
  switch (current.state) {
    case CurrentFile::State::Unreadable:
      detail.diff = preview_diff(shown, "", call.content, clock);
      break;
    case CurrentFile::State::Text: {
      // Appending "three\n" to "one\ntwo" gives "one\ntwothree\n". Every other mode, create
      // included, previews as a full replacement.
      const std::string new_text =
          call.mode == kAppend ? current.text + std::string(call.content) : std::string(call.content);
      detail.diff = preview_diff(shown, current.text, new_text, clock);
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
  // The link count goes into the check because a file with 2 links is assessed like a write
  // outside the roots.
  preview.assessment = check_write_target("fs_write", resolved, regular_file_links(resolved.path));
  preview.summary = fmt::format("{} {}", exists ? "Modify" : "Create", shown);
  preview.detail = std::move(detail);
  return preview;
}

ToolOutput perform_write(const Value& args, const InvokePath& path, const ToolContext& /*context*/,
                         std::stop_token /*token*/) {
  return write_file(path, read_write_args(args));
}

}  // namespace

constinit const FileToolDefinition kFsWrite = {
    .name = "fs_write",
    .description = "Write a text file. mode: create (fails if it exists), overwrite, or append.",
    .parameters = R"({
      "type": "object",
      "properties": {
        "path": {"type": "string"},
        "content": {"type": "string"},
        "mode": {"type": "string", "enum": ["create", "overwrite", "append"]}
      },
      "required": ["path", "content"],
      "additionalProperties": false
    })",
    .assess = assess_write,
    .act = perform_write,
};

}  // namespace tolvar::tools::fs
