#pragma once
// Opening files and folders by a resolved path without following any symbolic link on the way.
//
// resolve_tool_path hands the file tools a path whose links are already resolved, and the approval was
// given for that path. Opening it the plain way would follow a link that appeared on the way since (in
// the folders, or as the file itself) and touch something else. These functions walk the path from "/"
// one component at a time with O_NOFOLLOW, so they either reach the very file the path names or fail;
// a link met on the way fails with ELOOP. A path or name holding a NUL fails with EINVAL.
//
// Errors are errno values; base::os_error_text (base/os_error.h) gives their message.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_descriptor.h"

namespace tolvar::tools::fs {

// The descriptor type and its whole reads and writes are the base kit's.
using base::read_up_to;
using base::UniqueFd;
using base::write_all;

/// Whether folders missing on the way are created (mode 0777 less the umask).
enum class CreateFolders { No, Yes };

/// Opens the folder `dir` (absolute) as an O_PATH handle, good as the base of *at() calls. With
/// CreateFolders::Yes the missing folders are made on the way, like `mkdir -p`.
[[nodiscard]] std::expected<UniqueFd, int> open_folder_nofollow(const std::filesystem::path& dir,
                                                                CreateFolders create = CreateFolders::No);

/// A path's folder, opened as by open_folder_nofollow, and the path's last component. For "/" the folder
/// is "/" and the name ".".
struct FolderAndName {
  UniqueFd folder;
  std::string name;
};

[[nodiscard]] std::expected<FolderAndName, int> open_parent_nofollow(const std::filesystem::path& path);

/// What stands at `name` in `folder`, not following a link there. Fails with the errno of fstatat.
[[nodiscard]] std::expected<struct stat, int> stat_nofollow(int folder, const std::string& name);

/// openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC, mode); a link at `name` fails with ELOOP.
[[nodiscard]] std::expected<UniqueFd, int> open_at_nofollow(int folder, const std::string& name, int flags,
                                                            mode_t mode = 0666);

}  // namespace tolvar::tools::fs
