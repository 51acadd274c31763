/*
 * Walks the normalised path from the top down, calling mkdir on the growing prefix, so a parent
 * exists before its child.
 */
#include "base/private_folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace tolvar::base {

std::expected<void, int> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& component : folder.lexically_normal()) {
    prefix /= component;
    if (component.empty() || component == "/" || component == "." || component == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Kept because the stat below may overwrite errno.
    const int error = errno;
    struct stat info {};
    // stat follows links, so a symbolic link to a folder passes too.
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

}  // namespace tolvar::base
