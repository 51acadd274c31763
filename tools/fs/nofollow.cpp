#include "tools/fs/nofollow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

namespace tolvar::tools::fs {
namespace {

std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path.compare(start, end - start, ".") != 0)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The system reads a name only up to a NUL: "..\0x" would open "..". Whatever checked the name read all
// of it, so a name with a NUL is refused rather than cut short.
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The errno for a failed no-follow open of `name`: O_DIRECTORY reports a link as ENOTDIR, which would
// read as if a file stood there.
int open_failure(int folder, const std::string& name, int error) {
  if (error != ENOTDIR) return error;
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) return ELOOP;
  return error;
}

std::expected<UniqueFd, int> open_subfolder(int folder, const std::string& name, CreateFolders create) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create == CreateFolders::Yes) {
    // Another writer may make it at the same moment; either way it exists afterwards.
    if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    fd = ::openat(folder, name.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(open_failure(folder, name, errno));
  return UniqueFd(fd);
}

}  // namespace

std::expected<UniqueFd, int> open_folder_nofollow(const std::filesystem::path& dir, CreateFolders create) {
  const std::string& text = dir.native();
  if (holds_nul(text)) return std::unexpected(EINVAL);
  const bool absolute = !text.empty() && text.front() == '/';
  const int start = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return std::unexpected(errno);
  UniqueFd folder(start);
  for (const std::string& part : components_of(text)) {
    auto next = open_subfolder(folder.get(), part, create);
    if (!next) return std::unexpected(next.error());
    folder = std::move(*next);
  }
  return folder;
}

std::expected<FolderAndName, int> open_parent_nofollow(const std::filesystem::path& path) {
  std::vector<std::string> parts = components_of(path.native());
  if (parts.empty()) {
    auto root = open_folder_nofollow(path);
    if (!root) return std::unexpected(root.error());
    return FolderAndName{std::move(*root), "."};
  }
  std::string name = std::move(parts.back());
  auto folder = open_folder_nofollow(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return FolderAndName{std::move(*folder), std::move(name)};
}

std::expected<struct stat, int> stat_nofollow(int folder, const std::string& name) {
  if (holds_nul(name)) return std::unexpected(EINVAL);
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

std::expected<UniqueFd, int> open_at_nofollow(int folder, const std::string& name, int flags, mode_t mode) {
  if (holds_nul(name)) return std::unexpected(EINVAL);
  const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(open_failure(folder, name, errno));
  return UniqueFd(fd);
}

}  // namespace tolvar::tools::fs
