#include "tools/fs/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text/utf8.h"

namespace tolvar::tools::fs {
namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

// The listing's type, or a look at the entry itself (not following a link) where the file system keeps
// none in its listing.
std::optional<EntryKind> kind_of(int folder, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::Link;
    case DT_REG:
      return EntryKind::File;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::Other;
  }
  auto info = stat_nofollow(folder, entry.d_name);
  if (!info) return std::nullopt;
  return kind_of_mode(info->st_mode);
}

}  // namespace

bool is_skipped_dir_name(std::string_view name) {
  return std::find(SKIPPED_DIR_NAMES.begin(), SKIPPED_DIR_NAMES.end(), name) != SKIPPED_DIR_NAMES.end();
}

std::expected<UniqueFd, int> open_listing(int folder, const std::string& name) {
  return open_at_nofollow(folder, name, O_RDONLY | O_DIRECTORY);
}

std::vector<DirEntry> sorted_dir_entries(int folder) {
  std::vector<DirEntry> entries;
  // A description of its own, so that reading it moves no offset the caller shares.
  auto own = open_at_nofollow(folder, ".", O_RDONLY | O_DIRECTORY);
  if (!own) return entries;
  DIR* listing = ::fdopendir(own->get());
  if (listing == nullptr) return entries;
  own->release();
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    auto kind = kind_of(folder, *entry);
    if (!kind) continue;
    entries.push_back(DirEntry{entry->d_name, *kind});
  }
  ::closedir(listing);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string entry_text(std::string_view name) {
  return base::text::decode_utf8_lossy(name);
}

void list_tree(int folder, const std::string& prefix, std::uint32_t depth, std::uint32_t max_depth,
               std::vector<std::string>& lines) {
  for (const DirEntry& entry : sorted_dir_entries(folder)) {
    if (lines.size() >= MAX_LIST_ENTRIES) return;
    std::string line = prefix + entry_text(entry.name);
    const bool is_folder = entry.kind == EntryKind::Directory;
    if (is_folder) line.push_back('/');
    lines.push_back(line);
    if (!is_folder || depth >= max_depth || is_skipped_dir_name(entry.name)) continue;
    auto sub = open_listing(folder, entry.name);
    if (!sub) continue;
    list_tree(sub->get(), line, depth + 1, max_depth, lines);
  }
}

}  // namespace tolvar::tools::fs
