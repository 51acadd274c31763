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
//
// A model can build a tree of any depth with one approved write, so the walk is bounded: it keeps its
// place in a list of its own rather than on the thread's stack, enters no folder deeper than
// kMaxWalkDepth levels, and holds at most kWalkOpenFolders folders open (a folder it has to come back
// to is opened again through "..", and only if it is still the same folder). What it leaves out for
// these reasons, or because the process had no descriptor left, it counts in WalkSkips, and the tools
// say so in their results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fs/nofollow.h"

namespace tolvar::tools::fs {

inline constexpr std::array<std::string_view, 4> SKIPPED_DIR_NAMES = {".git", ".venv", "target",
                                                                      "node_modules"};

/// The most lines fs_list gives.
inline constexpr std::size_t MAX_LIST_ENTRIES = 1000;

/// The deepest level a walk reaches: the entries of the starting folder are level 1, and a folder on
/// level kMaxWalkDepth is not entered.
inline constexpr std::uint32_t kMaxWalkDepth = 100;

/// The most folders one walk holds open at once.
inline constexpr std::size_t kWalkOpenFolders = 8;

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

/// True for the errors that mean the process (or the system) has no file descriptor left.
[[nodiscard]] bool is_out_of_descriptors(int error);

/// What a walk left out, apart from what cannot be read at all (which it leaves out silently).
struct WalkSkips {
  /// Folders not entered because they lie deeper than kMaxWalkDepth levels.
  std::uint64_t too_deep = 0;
  /// Folders and files that could not be opened for want of a file descriptor.
  std::uint64_t no_descriptor = 0;
  /// The walk ended early: a folder it had to come back to was moved or replaced meanwhile.
  bool tree_changed = false;

  bool operator==(const WalkSkips&) const = default;
};

/// The note lines that tell what a walk left out, each on a line of its own after a "\n"; `verb` is
/// the tool's ("listed", "searched"):
///
///   "\n[not {verb}: {n} folder(s) nested deeper than 100 levels]"
///   "\n[not {verb}: {n} folder(s) or file(s) that could not be opened (too many open files)]"
///   "\n[stopped early: the folder tree changed during the walk]"
///
/// Empty when nothing was left out.
[[nodiscard]] std::string walk_skip_notes(const WalkSkips& skips, std::string_view verb);

/// One entry as the walk meets it.
struct WalkEntry {
  /// The open folder that holds the entry, for *at() calls; valid during the visit only.
  int folder;
  const DirEntry& entry;
  /// The folder's path relative to where the walk started, as shown: "" or names (entry_text) each
  /// followed by "/".
  const std::string& prefix;
  /// The same path with the names' own bytes.
  const std::string& raw_prefix;
  /// 1 for the entries of the starting folder.
  std::uint32_t depth;
};

/// What the walk does after a visit.
enum class WalkStep {
  Next,   // on to the next entry
  Enter,  // into this folder first (only a folder, not a link to one, is entered)
  Stop,   // the walk ends here
};

/// Walks the folder `start` (open for listing, as open_listing gives it) depth-first in the order above,
/// calling `visit` for each entry. Entering a folder deeper than kMaxWalkDepth, or one that cannot be
/// opened for want of a descriptor, is counted in the result instead; a folder that cannot be opened
/// for another reason is left out silently.
WalkSkips walk_tree(UniqueFd start, const std::function<WalkStep(const WalkEntry&)>& visit);

/// Appends the lines of the entries under `folder` (open for listing) to `lines`: the path relative to
/// `folder`, and "/" after a folder's; enters folders down to level `max_depth` (1 lists `folder`'s own
/// entries only). Stops once `lines` holds MAX_LIST_ENTRIES lines. Returns what it left out.
WalkSkips list_tree(UniqueFd folder, std::uint32_t max_depth, std::vector<std::string>& lines);

}  // namespace tolvar::tools::fs
