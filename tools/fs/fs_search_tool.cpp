#include "tools/fs/fs_search_tool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/char_boundary.h"
#include "base/text/utf8.h"
#include "tools/fs/dir_walk.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/fs_read_tool.h"
#include "tools/fs/line_search.h"
#include "tools/fs/nofollow.h"
#include "tools/fs/read_call.h"
#include "tools/fs/regular_file.h"
#include "tools/fs/workspace_path.h"

namespace tolvar::tools::fs {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kNoMatches = "no matches";

// The glob with its leading stars removed; the only filter a glob stands for.
std::optional<std::string> name_suffix_of(const Value& args) {
  auto glob = string_arg(args, "glob");
  if (!glob) return std::nullopt;
  const std::size_t first = glob->find_first_not_of('*');
  return std::string(first == std::string_view::npos ? std::string_view() : glob->substr(first));
}

// The length of the ASCII run that starts `text`, taken eight bytes at a time.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
    ++i;
  return i;
}

// Most files searched are ASCII throughout; only the rest after the ASCII run needs the full check.
bool is_utf8(std::string_view text) {
  return base::text::is_valid_utf8(text.substr(ascii_prefix(text)));
}

class Search {
 public:
  Search(const LineMatcher& matcher, std::optional<std::string> suffix, std::vector<fs::path> link_areas,
         std::stop_token token)
      : m_matcher(matcher),
        m_suffix(std::move(suffix)),
        m_link_areas(std::move(link_areas)),
        m_token(std::move(token)) {}

  // Searches under `folder` (open for listing), whose resolved path is `path` (for the targets of links).
  void search_tree(UniqueFd folder, const std::string& path) {
    const WalkSkips skips =
        walk_tree(std::move(folder), [&](const WalkEntry& at) { return visit(at, path); });
    m_skips.too_deep += skips.too_deep;
    m_skips.no_descriptor += skips.no_descriptor;
    m_skips.tree_changed = m_skips.tree_changed || skips.tree_changed;
  }

  std::vector<std::string> take_lines() { return std::move(m_lines); }
  const WalkSkips& skips() const { return m_skips; }

 private:
  bool full() const { return m_lines.size() >= MAX_SEARCH_MATCHES; }

  WalkStep visit(const WalkEntry& at, const std::string& path) {
    if (full() || m_token.stop_requested()) return WalkStep::Stop;
    const DirEntry& entry = at.entry;
    if (entry.kind == EntryKind::Directory)
      return is_skipped_dir_name(entry.name) ? WalkStep::Next : WalkStep::Enter;
    std::string name = entry_text(entry.name);
    if (m_suffix && !name.ends_with(*m_suffix)) return WalkStep::Next;
    if (read_entry(at.folder, join_path(path, at.raw_prefix + entry.name), entry))
      search_bytes(at.prefix + name);
    return WalkStep::Next;
  }

  // Reads the entry into m_bytes; false when it is to be skipped. `full_path` is its resolved path.
  bool read_entry(int folder, const std::string& full_path, const DirEntry& entry) {
    switch (entry.kind) {
      case EntryKind::File: {
        auto fd = open_at_nofollow(folder, entry.name, O_RDONLY | O_NONBLOCK);
        if (!fd) note_failure(fd.error());
        return fd && read_regular(fd->get());
      }
      case EntryKind::Link:
        return read_link_target(full_path);
      case EntryKind::Directory:
      case EntryKind::Other:
        break;
    }
    // Pipes, sockets and devices are never read: a pipe would wait for a writer.
    return false;
  }

  bool read_link_target(const std::string& link) {
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(link.c_str(), nullptr), &std::free);
    if (!target) return false;
    const fs::path resolved(target.get());
    if (!lies_under(resolved, m_link_areas)) return false;
    auto file = open_regular_file(resolved);
    if (!file && file.error().kind == FileError::Kind::Os) note_failure(file.error().code);
    return file && read_regular(file->fd.get());
  }

  // A file that could not be opened is skipped silently, unless the process ran out of descriptors:
  // that is said in the result.
  void note_failure(int error) {
    if (is_out_of_descriptors(error)) ++m_skips.no_descriptor;
  }

  // Files over the limit are skipped, also when they grew after being looked at.
  bool read_regular(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<std::uint64_t>(info.st_size) > MAX_SEARCH_FILE_BYTES) return false;
    m_bytes.clear();
    // One byte more than the size tells a file that grew since; it is searched only while within the limit.
    if (!read_up_to(fd, m_bytes, static_cast<std::uint64_t>(info.st_size) + 1)) return false;
    return m_bytes.size() <= MAX_SEARCH_FILE_BYTES;
  }

  void search_bytes(const std::string& relative) {
    const std::string_view head = std::string_view(m_bytes).substr(0, BINARY_SNIFF_BYTES);
    if (std::memchr(head.data(), '\0', head.size()) != nullptr) return;
    std::string decoded;
    std::string_view text = m_bytes;
    if (!is_utf8(text)) {
      decoded = base::text::decode_utf8_lossy(text);
      text = decoded;
    }
    // A stop ends the matching too (the walk sees the token before its next entry): nothing goes on
    // after the call has ended, whatever the pattern costs.
    (void)m_matcher.for_each_match(
        text,
        [&](std::uint64_t number, std::string_view line) {
          m_lines.push_back(fmt::format("{}:{}: {}", relative, number,
                                        base::text::first_scalars(line, MAX_MATCH_LINE_CHARS)));
          return !full();
        },
        m_token);
  }

  const LineMatcher& m_matcher;
  const std::optional<std::string> m_suffix;
  const std::vector<fs::path> m_link_areas;
  const std::stop_token m_token;
  std::vector<std::string> m_lines;
  WalkSkips m_skips;
  std::string m_bytes;  // the file being searched, reused from file to file
};

struct SearchResult {
  std::vector<std::string> lines;
  WalkSkips skips;
};

SearchResult search_path(const fs::path& path, const LineMatcher& matcher, std::optional<std::string> suffix,
                         std::vector<fs::path> link_areas, std::stop_token token) {
  SearchResult result;
  auto place = open_parent_nofollow(path);
  if (!place) return result;
  auto info = stat_nofollow(place->folder.get(), place->name);
  const bool one_file = info && S_ISREG(info->st_mode);
  // One file: its folder is searched for names ending in the file's name, the glob set aside.
  const fs::path base = one_file ? path.parent_path() : path;
  if (one_file) {
    suffix.reset();
    if (base::text::is_valid_utf8(place->name)) suffix = place->name;
  }
  auto folder = open_listing(place->folder.get(), one_file ? std::string(".") : place->name);
  // The walk needs no more of the parent; its descriptor is better spent on the walk.
  place->folder.reset();
  if (!folder) {
    if (is_out_of_descriptors(folder.error())) ++result.skips.no_descriptor;
    return result;
  }
  link_areas.push_back(base);
  Search search(matcher, std::move(suffix), std::move(link_areas), std::move(token));
  search.search_tree(std::move(*folder), base.native());
  result.lines = search.take_lines();
  result.skips = search.skips();
  return result;
}

std::expected<ToolPreview, std::string> assess_search(const Value& args, const ResolvedPath& resolved,
                                                      const base::runtime::MonotonicClock& /*clock*/) {
  return assess_read_call("fs_search", "Search", args, resolved,
                          fmt::format(" for /{}/", string_arg(args, "regex").value_or("")));
}

ToolOutput perform_search(const Value& args, const InvokePath& path, const ToolContext& context,
                          std::stop_token token) {
  base::regex::RegexOptions options;
  options.size_limit = REGEX_SIZE_LIMIT;
  auto matcher = LineMatcher::compile(string_arg(args, "regex").value_or(""), options);
  if (!matcher) return tool_error(fmt::format("invalid regex: {}", matcher.error().message));

  std::vector<fs::path> link_areas = context.workspace_roots;
  const SearchResult found = search_path(path.resolved.path, *matcher, name_suffix_of(args),
                                         std::move(link_areas), std::move(token));
  std::string text;
  for (const std::string& line : found.lines) {
    if (!text.empty()) text.push_back('\n');
    text.append(line);
  }
  if (found.lines.empty()) text = kNoMatches;
  text.append(walk_skip_notes(found.skips, "searched"));
  return tool_text(text);
}

}  // namespace

constinit const FileToolDefinition kFsSearch = {
    .name = "fs_search",
    .description =
        "Search files under a directory for a regex (max 500 matches). Optional `glob` like `*.rs`.",
    .parameters = R"({
      "type": "object",
      "properties": {
        "path": {"type": "string"},
        "regex": {"type": "string"},
        "glob": {"type": "string"}
      },
      "required": ["path", "regex"],
      "additionalProperties": false
    })",
    .assess = assess_search,
    .act = perform_search,
};

}  // namespace tolvar::tools::fs
