#include "tools/fs/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace tolvar::tools::fs {
namespace {

struct DirCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
// A folder open for listing; its descriptor (dirfd) also serves the *at() calls under it.
using DirStream = std::unique_ptr<DIR, DirCloser>;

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

// `fd` as a listing, which owns it from then on.
std::expected<DirStream, int> stream_of(UniqueFd fd) {
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return std::unexpected(errno);
  fd.release();
  return DirStream(listing);
}

// The entries of a listing that has not been read yet, sorted.
std::vector<DirEntry> read_sorted(DIR* listing) {
  std::vector<DirEntry> entries;
  const int folder = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    auto kind = kind_of(folder, *entry);
    if (!kind) continue;
    entries.push_back(DirEntry{entry->d_name, *kind});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Which folder a descriptor stands for, so that one opened again through ".." can be told apart from a
// folder moved into its place.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const Identity&) const = default;
};

std::expected<Identity, int> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return Identity{info.st_dev, info.st_ino};
}

// One folder on the walk's way down from the start: its entries, the next one to visit, and the folder
// itself while it is open.
struct Level {
  DirStream listing;  // null while closed to spare descriptors
  Identity identity;
  std::vector<DirEntry> entries;
  std::size_t next = 0;
  std::string prefix;
  std::string raw_prefix;
};

std::expected<Level, int> open_level(UniqueFd fd, std::string prefix, std::string raw_prefix) {
  auto identity = identity_of(fd.get());
  if (!identity) return std::unexpected(identity.error());
  auto listing = stream_of(std::move(fd));
  if (!listing) return std::unexpected(listing.error());
  std::vector<DirEntry> entries = read_sorted(listing->get());
  return Level{std::move(*listing),  *identity, std::move(entries), 0, std::move(prefix),
               std::move(raw_prefix)};
}

enum class Climb { Done, Changed, NoDescriptor };

// Leaves the folder at the top of `way`. The folder below it is opened again through ".." if it was
// closed; it must still be the very folder the walk left, or the rest of the walk would go elsewhere.
Climb climb(std::vector<Level>& way) {
  const Level top = std::move(way.back());
  way.pop_back();
  if (way.empty() || way.back().listing) return Climb::Done;
  auto parent = open_at_nofollow(::dirfd(top.listing.get()), "..", O_RDONLY | O_DIRECTORY);
  if (!parent) return is_out_of_descriptors(parent.error()) ? Climb::NoDescriptor : Climb::Changed;
  auto identity = identity_of(parent->get());
  if (!identity || *identity != way.back().identity) return Climb::Changed;
  auto listing = stream_of(std::move(*parent));
  if (!listing) return is_out_of_descriptors(listing.error()) ? Climb::NoDescriptor : Climb::Changed;
  way.back().listing = std::move(*listing);
  return Climb::Done;
}

}  // namespace

bool is_skipped_dir_name(std::string_view name) {
  return std::find(SKIPPED_DIR_NAMES.begin(), SKIPPED_DIR_NAMES.end(), name) != SKIPPED_DIR_NAMES.end();
}

std::expected<UniqueFd, int> open_listing(int folder, const std::string& name) {
  return open_at_nofollow(folder, name, O_RDONLY | O_DIRECTORY);
}

std::vector<DirEntry> sorted_dir_entries(int folder) {
  // A description of its own, so that reading it moves no offset the caller shares.
  auto own = open_at_nofollow(folder, ".", O_RDONLY | O_DIRECTORY);
  if (!own) return {};
  auto listing = stream_of(std::move(*own));
  if (!listing) return {};
  return read_sorted(listing->get());
}

std::string entry_text(std::string_view name) {
  return base::text::decode_utf8_lossy(name);
}

bool is_out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

std::string walk_skip_notes(const WalkSkips& skips, std::string_view verb) {
  std::string notes;
  auto out = std::back_inserter(notes);
  if (skips.too_deep > 0)
    fmt::format_to(out, "\n[not {}: {} folder(s) nested deeper than {} levels]", verb, skips.too_deep,
                   kMaxWalkDepth);
  if (skips.no_descriptor > 0)
    fmt::format_to(out, "\n[not {}: {} folder(s) or file(s) that could not be opened (too many open files)]",
                   verb, skips.no_descriptor);
  if (skips.tree_changed) notes += "\n[stopped early: the folder tree changed during the walk]";
  return notes;
}

WalkSkips walk_tree(UniqueFd start, const std::function<WalkStep(const WalkEntry&)>& visit) {
  WalkSkips skips;
  // The way from the start down to the folder being listed; only its last kWalkOpenFolders levels are
  // open.
  std::vector<Level> way;
  auto first = open_level(std::move(start), "", "");
  if (!first) {
    if (is_out_of_descriptors(first.error())) ++skips.no_descriptor;
    return skips;
  }
  way.push_back(std::move(*first));
  while (!way.empty()) {
    Level& level = way.back();
    if (level.next == level.entries.size()) {
      const Climb climbed = climb(way);
      if (climbed == Climb::Done) continue;
      if (climbed == Climb::NoDescriptor) ++skips.no_descriptor;
      skips.tree_changed = climbed == Climb::Changed;
      break;
    }
    const DirEntry& entry = level.entries[level.next++];
    const int folder = ::dirfd(level.listing.get());
    const auto depth = static_cast<std::uint32_t>(way.size());
    const WalkStep step = visit(WalkEntry{folder, entry, level.prefix, level.raw_prefix, depth});
    if (step == WalkStep::Stop) break;
    if (step != WalkStep::Enter || entry.kind != EntryKind::Directory) continue;
    if (depth >= kMaxWalkDepth) {
      ++skips.too_deep;
      continue;
    }
    auto sub = open_listing(folder, entry.name);
    if (!sub) {
      if (is_out_of_descriptors(sub.error())) ++skips.no_descriptor;
      continue;
    }
    auto next = open_level(std::move(*sub), level.prefix + entry_text(entry.name) + "/",
                           level.raw_prefix + entry.name + "/");
    if (!next) {
      if (is_out_of_descriptors(next.error())) ++skips.no_descriptor;
      continue;
    }
    // `level` and `entry` are not used past this point: the push may move the levels.
    way.push_back(std::move(*next));
    if (way.size() > kWalkOpenFolders) way[way.size() - 1 - kWalkOpenFolders].listing.reset();
  }
  return skips;
}

WalkSkips list_tree(UniqueFd folder, std::uint32_t max_depth, std::vector<std::string>& lines) {
  return walk_tree(std::move(folder), [&](const WalkEntry& at) {
    if (lines.size() >= MAX_LIST_ENTRIES) return WalkStep::Stop;
    std::string line = at.prefix + entry_text(at.entry.name);
    const bool is_folder = at.entry.kind == EntryKind::Directory;
    if (is_folder) line.push_back('/');
    lines.push_back(std::move(line));
    if (!is_folder || at.depth >= max_depth || is_skipped_dir_name(at.entry.name)) return WalkStep::Next;
    return WalkStep::Enter;
  });
}

}  // namespace tolvar::tools::fs
