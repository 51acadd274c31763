#pragma once
// The directory walk shared by fs_list and fs_search: how a folder's entries are read and ordered, what
// counts as a folder, and which folders are never entered.
//
// - Entries come sorted by the bytes of their names ("A" < "B" < "a" < "ab"), each folder separately;
//   the walk is depth-first, a folder's own line directly followed by its subtree.
// - An entry is a folder when the listing says so for the entry itself: a link to a folder is not one,
//   so it is neither marked nor entered. Subfolders are opened relative to their parent, refusing links,
//   so a link swapped in during the walk is not followed either.
// - Folders named ".git", ".venv", "target" or "node_modules" are listed but never entered.
// - Hidden entries are treated like all others. A folder or entry that cannot be read is left out
//   silently.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fs/nofollow.h"

namespace tolvar::tools::fs {

inline constexpr std::array<std::string_view, 4> SKIPPED_DIR_NAMES = {".git", ".venv", "target",
                                                                      "node_modules"};

/// The most lines fs_list gives.
inline constexpr std::size_t MAX_LIST_ENTRIES = 1000;

enum class EntryKind {
  Directory,  // a folder, not a link to one
  Link,       // a symbolic link, to anything
  File,       // a regular file
  Other,      // a pipe, socket or device
};

struct DirEntry {
  /// The name's bytes as stored.
  std::string name;
  EntryKind kind = EntryKind::Other;
};

/// True for the names of SKIPPED_DIR_NAMES (byte-exact).
[[nodiscard]] bool is_skipped_dir_name(std::string_view name);

/// Opens the subfolder `name` of `folder` for reading its entries; a link there fails with ELOOP.
[[nodiscard]] std::expected<UniqueFd, int> open_listing(int folder, const std::string& name);

/// The entries of the open `folder`, without "." and "..", sorted by name bytes. A folder that cannot be
/// read gives what could be read of it (often nothing). `folder` stays open and unchanged.
[[nodiscard]] std::vector<DirEntry> sorted_dir_entries(int folder);

/// An entry name as shown: its bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string entry_text(std::string_view name);

/// Appends the lines of `folder`'s entries to `lines`: `prefix` (the folder's path relative to the listed
/// one, "" or ending in "/") followed by the name, and "/" after a folder; recurses into folders while
/// `depth` < `max_depth`. Stops once `lines` holds MAX_LIST_ENTRIES lines.
void list_tree(int folder, const std::string& prefix, std::uint32_t depth, std::uint32_t max_depth,
               std::vector<std::string>& lines);

}  // namespace tolvar::tools::fs
