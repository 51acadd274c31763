/*
 * Runs one exact replacement in two phases built on the same pieces, so the preview and the real
 * run agree on what counts as a match. The assessment reads the file, makes the edit in memory and
 * returns a summary, a diff and the verdict on the target, writing nothing. The act starts from
 * the file again and hands on the new text only once it has been built whole. Errors travel as
 * finished messages in `std::expected` and become the tool's error text unchanged.
 */
#include "tools/fs/fs_edit_tool.h"

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text/utf8.h"
#include "tools/fs/assessed_target.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/nofollow.h"
#include "tools/fs/regular_file.h"
#include "tools/fs/write_preview.h"

namespace tolvar::tools::fs {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The arguments besides `path`.
struct EditArgs {
  // Views that own no text: whatever `string_arg` read them from has to outlive this struct.
  std::string_view old;
  std::string_view new_text;
  std::uint64_t count = 1;
};

// A missing `old` becomes empty and is refused later by `replace_exact`, while a missing `new`
// becomes empty and deletes what matches.
EditArgs read_edit_args(const Value& args) {
  return EditArgs{string_arg(args, "old").value_or(""), string_arg(args, "new").value_or(""),
                  whole_number_arg(args, "count").value_or(1)};
}

std::string too_large(const fs::path& path) {
  return fmt::format("{} is larger than 32 MiB; too large to edit", path_text(path));
}

// The whole current text, or the message saying why there is none.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = read_regular_file(path, MAX_EDIT_BYTES);
  // Has to come before the general branch, which would otherwise report the size limit in the
  // operating system's words.
  if (!bytes && bytes.error() == FileError{FileError::Kind::Os, EFBIG})
    return std::unexpected(too_large(path));
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path_text(path), bytes.error().text()));
  // The whole file is checked, not just the part around the match, so one bad byte anywhere
  // refuses even a plain ASCII edit.
  if (!base::text::is_valid_utf8(*bytes))
    return std::unexpected(fmt::format("{}: {}", path_text(path), kNotUtf8));
  // The return type differs from that of `bytes`, so without the move up to 32 MiB would be
  // copied.
  return std::move(*bytes);
}

// Everything that depends on the content is settled before the parent folder is opened, so a wrong
// count or too large a result leaves the file untouched.
ToolOutput edit_file(const InvokePath& target, const EditArgs& args) {
  const fs::path& path = target.resolved.path;
  auto text = read_text(path);
  if (!text) return tool_error(std::move(text).error());
  auto edited = replace_exact(*text, args.old, args.new_text, args.count);
  if (!edited) return tool_error(std::move(edited).error());
  const std::string shown = path_text(path);
  auto place = open_parent_nofollow(path);
  if (!place) return tool_error(fmt::format("{}: {}", shown, base::os_error_text(place.error())));
  const OtherLinks others = target.assessed_outside ? OtherLinks::Allow : OtherLinks::Refuse;
  if (auto written =
          write_regular_file(place->folder.get(), place->name, *edited, WriteMode::Truncate, others);
      !written)
    return tool_error(fmt::format("{}: {}", shown, written.error().text()));
  // `args.count` is also the number replaced, since `replace_exact` succeeds only when the two are
  // equal.
  return tool_text(fmt::format("edited {} ({} replacement(s))", shown, args.count));
}

std::expected<ToolPreview, std::string> assess_edit(const Value& args, const ResolvedPath& resolved,
                                                    const base::runtime::MonotonicClock& clock) {
  const EditArgs call = read_edit_args(args);
  const std::string shown = path_text(resolved.path);

  records::approval_detail::Diff detail;
  detail.path = shown;
  detail.new_file = false;
  const CurrentFile current = read_current_file(resolved.path);
  switch (current.state) {
    case CurrentFile::State::Unreadable:
      return std::unexpected(fmt::format("{}: {}", shown, current.error.text()));
    case CurrentFile::State::NotUtf8:
      return std::unexpected(fmt::format("{}: {}", shown, kNotUtf8));
    // With no text to search, only the checks that need none are made. A file of 8 MiB and one
    // byte passes with a placeholder for its diff; one over 32 MiB is refused here.
    case CurrentFile::State::TooLarge:
      if (call.old.empty()) return std::unexpected(std::string("`old` must not be empty"));
      if (current.size > MAX_EDIT_BYTES) return std::unexpected(too_large(resolved.path));
      // Not read beyond the preview's limit: the count is checked when the call runs.
      detail.diff = kPreviewFileTooLarge;
      break;
    case CurrentFile::State::Text: {
      auto edited = replace_exact(current.text, call.old, call.new_text, call.count);
      if (!edited) return std::unexpected(std::move(edited).error());
      detail.diff = preview_diff(shown, current.text, *edited, clock);
      break;
    }
  }

  ToolPreview preview;
  // Reached only once the edit is known to apply or the file was too large to preview, so an edit
  // that fails returns its own error instead of a verdict.
  preview.assessment = check_write_target("fs_edit", resolved, regular_file_links(resolved.path));
  preview.summary = fmt::format("Edit {}", shown);
  preview.detail = std::move(detail);
  return preview;
}

ToolOutput perform_edit(const Value& args, const InvokePath& path, const ToolContext& /*context*/,
                        std::stop_token /*token*/) {
  return edit_file(path, read_edit_args(args));
}

}  // namespace

std::expected<std::string, std::string> replace_exact(std::string_view text, std::string_view old,
                                                      std::string_view new_text, std::uint64_t count) {
  // An empty `old` would match at every position and move the search on by 0, so the loop below
  // would never end.
  if (old.empty()) return std::unexpected(std::string("`old` must not be empty"));
  std::uint64_t found = 0;
  for (std::size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, at + old.size()))
    ++found;
  if (found != count)
    return std::unexpected(fmt::format("expected {} occurrence(s) of `old`, found {}", count, found));
  // Worked out before anything is built: a short `old`, a long `new` and many occurrences could ask for
  // more memory than there is. `found` is at most text.size(), so the product is checked by division.
  const std::uint64_t kept = text.size() - found * old.size();
  // The order matters: `MAX_EDIT_BYTES - kept` would wrap if `kept` were larger, and an empty
  // `new_text` would divide by zero. For "aaaa" with a `new` of 9 MiB, `kept` is 0 and 32 / 9
  // gives 3, so 4 occurrences are refused.
  if (kept > MAX_EDIT_BYTES || (new_text.size() > 0 && found > (MAX_EDIT_BYTES - kept) / new_text.size()))
    return std::unexpected(std::string("the edited text would be larger than 32 MiB"));
  std::string result;
  result.reserve(text.size());
  std::size_t done = 0;
  // Finds the same matches as the counting loop, since it searches `text` and never `result`: in
  // "abab", replacing "ab" by "abab" gives two replacements, not an endless chain.
  for (std::size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, done)) {
    result.append(text.substr(done, at - done));
    result.append(new_text);
    done = at + old.size();
  }
  // The tail after the last match, or the whole text when `count` and the number found are both 0.
  result.append(text.substr(done));
  return result;
}

// `constinit` has it filled in at compile time, so the order in which static objects are
// initialised cannot matter to its users.
constinit const FileToolDefinition kFsEdit = {
    .name = "fs_edit",
    .description =
        "Replace exact text in a file. Fails unless `old` occurs exactly `count` times (default 1).",
    .parameters = R"({
      "type": "object",
      "properties": {
        "path": {"type": "string"},
        "old": {"type": "string"},
        "new": {"type": "string"},
        "count": {"type": "integer", "minimum": 1}
      },
      "required": ["path", "old", "new"],
      "additionalProperties": false
    })",
    .assess = assess_edit,
    .act = perform_edit,
};

}  // namespace tolvar::tools::fs
