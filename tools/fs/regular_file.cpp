#include "tools/fs/regular_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"

namespace tolvar::tools::fs {
namespace {

FileError os_error(int code) {
  return FileError{FileError::Kind::Os, code};
}

std::expected<void, FileError> check_regular(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return std::unexpected(FileError{FileError::Kind::Directory, EISDIR});
  if (S_ISLNK(info.st_mode)) return std::unexpected(os_error(ELOOP));
  return std::unexpected(FileError{FileError::Kind::NotRegular, 0});
}

std::expected<struct stat, FileError> stat_open(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  return info;
}

// Opens `name` in `folder` with `flags` (which hold O_CREAT), telling whether this call made the file: it
// is made exclusively first, and opened as it stands when something stands there already.
struct OpenedForWrite {
  UniqueFd fd;
  bool created = false;
};
std::expected<OpenedForWrite, int> open_for_write(int folder, const std::string& name, int flags) {
  if ((flags & O_EXCL) != 0) {
    auto fd = open_at_nofollow(folder, name, flags);
    if (!fd) return std::unexpected(fd.error());
    return OpenedForWrite{std::move(*fd), true};
  }
  // A name removed between the two opens is made again; one that keeps coming and going is an error.
  constexpr int kAttempts = 3;
  int error = ENOENT;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto made = open_at_nofollow(folder, name, flags | O_EXCL);
    if (made) return OpenedForWrite{std::move(*made), true};
    if (made.error() != EEXIST) return std::unexpected(made.error());
    auto standing = open_at_nofollow(folder, name, flags & ~O_CREAT);
    if (standing) return OpenedForWrite{std::move(*standing), false};
    error = standing.error();
    if (error != ENOENT) break;
  }
  return std::unexpected(error);
}

// Takes the file this call made away again, unless its name has come to mean another file meanwhile.
void remove_made_file(int folder, const std::string& name, int fd) {
  struct stat made {};
  struct stat named {};
  if (::fstat(fd, &made) != 0 || ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (made.st_dev == named.st_dev && made.st_ino == named.st_ino) (void)::unlinkat(folder, name.c_str(), 0);
}

// Takes the room for `length` bytes from `offset` before a byte of the file changes, so that a full disk
// (or a file-size limit) refuses the write while the file still holds what it held. A file system that
// cannot reserve room is written as before, without this promise.
std::expected<void, FileError> reserve_room(int fd, int mode, off_t offset, std::size_t length) {
  if (length == 0) return {};
  int result;
  do {
    result = ::fallocate(fd, mode, offset, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return std::unexpected(os_error(errno));
}

// Replaces the content of the open regular file `fd` with `content`, in place. The old content goes only
// once the room for the new is taken, and the file is cut to its new size after the new bytes are in.
std::expected<void, FileError> overwrite(int fd, std::string_view content) {
  if (auto room = reserve_room(fd, 0, 0, content.size()); !room) return room;
  if (auto all = write_all(fd, content); !all) return std::unexpected(os_error(all.error()));
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Adds `content` at the end of the open regular file `fd` of `size` bytes. A write that fails halfway
// takes back what it added: the file is left as it was.
std::expected<void, FileError> append(int fd, off_t size, std::string_view content) {
  if (auto room = reserve_room(fd, FALLOC_FL_KEEP_SIZE, size, content.size()); !room) {
    // Room taken in part beyond the end is given back.
    (void)::ftruncate(fd, size);
    return room;
  }
  auto all = write_all(fd, content);
  if (!all) {
    (void)::ftruncate(fd, size);
    return std::unexpected(os_error(all.error()));
  }
  return {};
}

}  // namespace

std::string FileError::text() const {
  switch (kind) {
    case Kind::Os:
      return base::os_error_text(code);
    case Kind::Directory:
      return base::os_error_text(EISDIR);
    case Kind::HardLinked:
      return fmt::format(
          "the file has {} hard links and may lie outside the workspace roots; nothing was written", code);
    case Kind::NotRegular:
      break;
  }
  return "not a regular file";
}

std::expected<OpenedFile, FileError> open_regular_file(const std::filesystem::path& path) {
  auto place = open_parent_nofollow(path);
  if (!place) return std::unexpected(os_error(place.error()));
  // Looked at before opening, so that a pipe or a device is never opened at all.
  auto info = stat_nofollow(place->folder.get(), place->name);
  if (!info) return std::unexpected(os_error(info.error()));
  if (auto regular = check_regular(*info); !regular) return std::unexpected(regular.error());
  auto fd = open_at_nofollow(place->folder.get(), place->name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(os_error(fd.error()));
  // What was opened may differ from what was looked at, if it was replaced in between.
  auto opened = stat_open(fd->get());
  if (!opened) return std::unexpected(opened.error());
  if (auto regular = check_regular(*opened); !regular) return std::unexpected(regular.error());
  return OpenedFile{std::move(*fd), static_cast<std::uint64_t>(opened->st_size)};
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  // Before any memory is taken: the size of a sparse file costs nothing on disk.
  if (file->size > limit) return std::unexpected(os_error(EFBIG));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->size));
  // One byte past the limit tells a file that grew since it was opened.
  if (auto read = read_up_to(file->fd.get(), bytes, limit == UINT64_MAX ? limit : limit + 1); !read)
    return std::unexpected(os_error(read.error()));
  if (bytes.size() > limit) return std::unexpected(os_error(EFBIG));
  return bytes;
}

std::uint64_t regular_file_links(const std::filesystem::path& path) {
  auto place = open_parent_nofollow(path);
  if (!place) return 0;
  auto info = stat_nofollow(place->folder.get(), place->name);
  if (!info || !S_ISREG(info->st_mode)) return 0;
  return static_cast<std::uint64_t>(info->st_nlink);
}

std::expected<void, FileError> write_regular_file(int folder, const std::string& name,
                                                  std::string_view content, WriteMode mode,
                                                  OtherLinks others) {
  int flags = O_WRONLY | O_CREAT;
  switch (mode) {
    case WriteMode::CreateNew:
      flags |= O_EXCL;
      break;
    case WriteMode::Truncate:
      // Emptied only once it is known to be a regular file.
      flags |= O_NONBLOCK;
      break;
    case WriteMode::Append:
      flags |= O_APPEND | O_NONBLOCK;
      break;
  }
  auto opened = open_for_write(folder, name, flags);
  if (!opened) return std::unexpected(os_error(opened.error()));
  const int fd = opened->fd.get();
  auto written = [&]() -> std::expected<void, FileError> {
    auto info = stat_open(fd);
    if (!info) return std::unexpected(info.error());
    if (auto regular = check_regular(*info); !regular) return std::unexpected(regular.error());
    // Looked at on the open file, so a name linked in after the assessment is caught too.
    if (others == OtherLinks::Refuse && info->st_nlink > 1)
      return std::unexpected(FileError{FileError::Kind::HardLinked, static_cast<int>(info->st_nlink)});
    if (mode == WriteMode::Append) return append(fd, info->st_size, content);
    return overwrite(fd, content);
  }();
  // A full disk refuses the bytes after the file was made: the failed write leaves no empty file behind.
  if (!written && opened->created) remove_made_file(folder, name, fd);
  return written;
}

}  // namespace tolvar::tools::fs
