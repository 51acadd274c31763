#include "tools/fs/regular_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// (or a file-size limit) refuses the write while the file still holds what it held. A reservation that
// runs out of room keeps what it took (and, without FALLOC_FL_KEEP_SIZE, the size that covers it): the
// caller gives that back by cutting the file to its old size. A file system that cannot reserve room
// passes; the caller's order of writing then keeps the old bytes.
std::expected<void, FileError> reserve_room(int fd, int mode, off_t offset, std::size_t length) {
  if (length == 0) return {};
  int result;
  do {
    result = ::fallocate(fd, mode, offset, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return std::unexpected(os_error(errno));
}

// Writes `bytes` at `offset`. Fails with the errno; `reached` then tells how far the file was written.
std::expected<void, int> write_at(int fd, off_t offset, std::string_view bytes, off_t& reached) {
  reached = offset;
  if (::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(errno);
  auto all = write_all(fd, bytes);
  if (!all) reached = std::max(offset, ::lseek(fd, 0, SEEK_CUR));
  return all;
}

// Puts the file back as it was: its first bytes `old` again, up to `written` (what a failed write went
// over; the rest still holds them), and its old size, which also gives back the blocks taken beyond it.
// The old bytes go back into their own blocks, which were never given up, so no room is needed.
std::expected<void, FileError> put_back(int fd, std::string_view old, off_t written, off_t size, int error) {
  off_t reached = 0;
  const std::string_view over = old.substr(0, std::min(old.size(), static_cast<std::size_t>(written)));
  const bool restored = write_at(fd, 0, over, reached).has_value() && ::ftruncate(fd, size) == 0;
  return std::unexpected(FileError{restored ? FileError::Kind::Os : FileError::Kind::NotRestored, error});
}

// Replaces the content of the open regular file `fd`, of `size` bytes, with `content`, in place. A write
// refused for want of room leaves the file byte for byte as it was, at its size, whatever the file
// system: the room is reserved first where it can be; the bytes beyond the old end go in before any old
// byte is written over, so that a file system that cannot reserve room refuses them while every old
// byte is there; and the old bytes the new ones go over are kept, to be written back should writing over
// them fail all the same (a hole of a sparse file, a file system that puts what it overwrites anew).
std::expected<void, FileError> overwrite(int fd, off_t size, std::string_view content) {
  const auto old_size = static_cast<std::size_t>(size);
  const std::size_t over = std::min(old_size, content.size());
  std::string old;
  if (over > 0) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_error(errno));
    if (auto read = read_up_to(fd, old, over); !read) return std::unexpected(os_error(read.error()));
  }
  if (auto room = reserve_room(fd, 0, 0, content.size()); !room) {
    (void)::ftruncate(fd, size);
    return room;
  }
  off_t reached = 0;
  if (content.size() > old_size) {
    if (auto grown = write_at(fd, size, content.substr(old_size), reached); !grown)
      return put_back(fd, old, 0, size, grown.error());
  }
  if (auto written = write_at(fd, 0, content.substr(0, over), reached); !written)
    return put_back(fd, old, reached, size, written.error());
  if (content.size() < old_size && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
    return put_back(fd, old, static_cast<off_t>(over), size, errno);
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
    case Kind::NotRestored:
      return fmt::format(
          "{}; the old content could not be written back, so the file may hold part of the new",
          base::os_error_text(code));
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
      // Read too, for the old bytes that a failed write puts back. A pipe opened for reading and writing
      // does not wait for a reader, and would let a writer waiting for one go on: what stands there is
      // looked at first, so that nothing but a regular file is opened as a rule, and emptied only once
      // the open file is known to be one.
      if (auto standing = stat_nofollow(folder, name); standing)
        if (auto regular = check_regular(*standing); !regular) return std::unexpected(regular.error());
      flags = O_RDWR | O_CREAT | O_NONBLOCK;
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
    return overwrite(fd, info->st_size, content);
  }();
  // A full disk refuses the bytes after the file was made: the failed write leaves no empty file behind.
  if (!written && opened->created) remove_made_file(folder, name, fd);
  return written;
}

}  // namespace tolvar::tools::fs
