#include "tools/fs/regular_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/try.h"
#include "tools/fs/free_blocks.h"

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

// ::fallocate, again while a signal interrupts it: 0, or the errno it failed with.
int fallocate_retrying(int fd, int mode, off_t at, off_t length) {
  while (::fallocate(fd, mode, at, length) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// Whether a nameless file in `folder` can take `bytes` of room, asked of the file system itself: the room
// is reserved and given back as the file closes. Nullopt where that cannot be asked (a file system that
// reserves nothing, a folder this user may not make files in).
std::optional<int> room_refused(int folder, std::uint64_t bytes) {
  const UniqueFd scratch(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (scratch.get() < 0) return std::nullopt;
  const int error = fallocate_retrying(scratch.get(), 0, 0, static_cast<off_t>(bytes));
  if (error == EOPNOTSUPP || error == ENOSYS) return std::nullopt;
  return error;
}

// Whether the file system has the room for the open regular file `fd` (`info`), in `folder`, to reach
// `end` bytes: the blocks past its last one that so many bytes fill, less those the file may hold past
// its end already. Where its free blocks already say there is no room, that decides: asking the file
// system would take what room is left, for a moment, from every other program writing there. Otherwise
// the file system is asked, for a nameless file beside it (room_refused). A write without the room is
// refused before the file is touched, so that no room is reserved in the file that would have to be
// given back while another program may be appending to it.
std::expected<void, FileError> check_room(int folder, int fd, const struct stat& info, std::uint64_t end) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_frsize <= 0) return {};
  const auto block = static_cast<std::uint64_t>(fs.f_frsize);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t blocks_to_end = (end + block - 1) / block;
  const std::uint64_t blocks_to_size = (size + block - 1) / block;
  // What the file holds (its metadata too) past what its bytes need may lie past its end; a sparse file
  // may hold all of it there.
  const std::uint64_t held = (static_cast<std::uint64_t>(info.st_blocks) * 512 + block - 1) / block;
  const std::uint64_t held_past_end = held >= blocks_to_size ? held - blocks_to_size : held;
  if (blocks_to_end <= blocks_to_size + held_past_end) return {};
  const std::uint64_t needed = blocks_to_end - blocks_to_size - held_past_end;
  if (const std::optional<std::uint64_t> free = blocks_free_for_writes(fs, info.st_dev);
      free && needed > *free)
    return std::unexpected(os_error(ENOSPC));
  if (const std::optional<int> refused = room_refused(folder, needed * block); refused && *refused != 0)
    return std::unexpected(os_error(*refused));
  return {};
}

// Gives back the room the file took past its end since it held `before` blocks (a reservation's): the
// file is cut to the size it has now, so that what another program appended meanwhile stays. Between
// looking at the size and cutting, an append of another program's would be cut: only a lock that program
// takes too could close that moment, which the README names. A file that took no room keeps its size
// untouched (tmpfs gives back what a refused reservation took by itself).
void give_back_room(int fd, std::uint64_t before) {
  struct stat now {};
  if (::fstat(fd, &now) == 0 && static_cast<std::uint64_t>(now.st_blocks) > before)
    (void)::ftruncate(fd, now.st_size);
}

// Takes the room for the bytes from `offset` to `end` before a byte of the file changes, without changing
// its size, so that a full disk refuses the write while the file still holds what it held; a reservation
// that runs out of room gives back what it took (give_back_room; the file held `before` blocks). A file
// system that cannot reserve room passes; the caller's order of writing then keeps the old bytes.
std::expected<void, FileError> reserve_room(int fd, off_t offset, std::uint64_t end, std::uint64_t before) {
  if (end <= static_cast<std::uint64_t>(offset)) return {};
  const int refused = fallocate_retrying(fd, FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(end) - offset);
  if (refused == 0 || refused == EOPNOTSUPP || refused == ENOSYS) return {};
  give_back_room(fd, before);
  return std::unexpected(os_error(refused));
}

// Writes `bytes` at `offset`; `reached` tells how far the file was written, also when it fails (with the
// errno).
std::expected<void, int> write_at(int fd, off_t offset, std::string_view bytes, off_t& reached) {
  reached = offset;
  if (::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(errno);
  auto all = write_all(fd, bytes);
  reached = all ? offset + static_cast<off_t>(bytes.size()) : std::max(offset, ::lseek(fd, 0, SEEK_CUR));
  return all;
}

// Cuts the file back to `from` when its end is still `grown_to`, where this call's own bytes end: what
// another program appended after them stays, and so do they then (false).
bool cut_back(int fd, off_t from, off_t grown_to) {
  if (grown_to <= from) return true;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size != grown_to) return false;
  return ::ftruncate(fd, from) == 0;
}

// What an overwrite that failed halfway left behind.
struct Written {
  /// The old bytes of the file, of which the write went over the first `over`.
  std::string_view old;
  off_t over = 0;
  /// The write's own bytes past the file's old end lie from `size` to `grown_to`.
  off_t size = 0;
  off_t grown_to = 0;
  /// The blocks the file held before the room was reserved.
  std::uint64_t blocks_before = 0;
};

// Puts the file back as it was: its old bytes again where the write went over them, the write's own
// bytes past the old end taken away while they are the file's last, and the room reserved given back.
// The old bytes go back into their own blocks, which were never given up, so no room is needed.
std::expected<void, FileError> put_back(int fd, const Written& written, int error) {
  off_t reached = 0;
  const std::string_view over =
      written.old.substr(0, std::min(written.old.size(), static_cast<std::size_t>(written.over)));
  const bool restored =
      write_at(fd, 0, over, reached).has_value() && cut_back(fd, written.size, written.grown_to);
  give_back_room(fd, written.blocks_before);
  return std::unexpected(FileError{restored ? FileError::Kind::Os : FileError::Kind::NotRestored, error});
}

// Replaces the content of the open regular file `fd` (`info` its state when opened) with `content`, in
// place. A write refused for want of room leaves the file byte for byte as it was, whatever the file
// system: one without the room is refused before anything is done (check_room); the room is reserved first
// where it can be; the bytes beyond the old end go in before any old byte is written over, so that a file
// system that cannot reserve room refuses them while every old byte is there; and the old bytes the new
// ones go over are kept, to be written back should writing over them fail all the same (a hole of a
// sparse file, a file system that puts what it overwrites anew).
std::expected<void, FileError> overwrite(int folder, int fd, const struct stat& info,
                                         std::string_view content) {
  const off_t size = info.st_size;
  const auto old_size = static_cast<std::size_t>(size);
  TRY(check_room(folder, fd, info, content.size()));
  const std::size_t over = std::min(old_size, content.size());
  std::string old;
  if (over > 0) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_error(errno));
    if (auto read = read_up_to(fd, old, over); !read) return std::unexpected(os_error(read.error()));
  }
  const struct stat held = TRY(stat_open(fd));
  const auto before = static_cast<std::uint64_t>(held.st_blocks);
  TRY(reserve_room(fd, 0, content.size(), before));
  Written done{.old = old, .over = 0, .size = size, .grown_to = size, .blocks_before = before};
  off_t reached = size;
  if (content.size() > old_size) {
    auto grown = write_at(fd, size, content.substr(old_size), reached);
    done.grown_to = reached;
    if (!grown) return put_back(fd, done, grown.error());
  }
  if (auto written = write_at(fd, 0, content.substr(0, over), reached); !written) {
    done.over = reached;
    return put_back(fd, done, written.error());
  }
  if (content.size() < old_size && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    done.over = static_cast<off_t>(over);
    return put_back(fd, done, errno);
  }
  return {};
}

// Adds `content` at the end of the open regular file `fd` (opened to append; `info` its state when
// opened). A write without the room is refused before anything is done (check_room). One that fails halfway
// takes back what it added, as long as its bytes are the file's last: another program may append to the
// file meanwhile, and what it appended stays (and this call's bytes with it, when they come before it).
std::expected<void, FileError> append(int folder, int fd, const struct stat& info, std::string_view content) {
  TRY(check_room(folder, fd, info, static_cast<std::uint64_t>(info.st_size) + content.size()));
  const struct stat now = TRY(stat_open(fd));
  const auto before = static_cast<std::uint64_t>(now.st_blocks);
  TRY(reserve_room(fd, now.st_size, static_cast<std::uint64_t>(now.st_size) + content.size(), before));
  // Where the bytes written so far lie, while they lie together: each write goes to the end as it is
  // then, after whatever another program appended before it.
  off_t start = -1;
  off_t end = -1;
  bool together = true;
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      const bool taken_back = start < 0 || (together && cut_back(fd, start, end));
      give_back_room(fd, before);
      return std::unexpected(
          FileError{taken_back ? FileError::Kind::Os : FileError::Kind::NotRestored, error});
    }
    const off_t after = ::lseek(fd, 0, SEEK_CUR);
    if (start >= 0 && after - written != end) together = false;
    if (start < 0) start = after - written;
    end = after;
    content.remove_prefix(static_cast<std::size_t>(written));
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
    if (mode == WriteMode::Append) return append(folder, fd, *info, content);
    return overwrite(folder, fd, *info, content);
  }();
  // A full disk refuses the bytes after the file was made: the failed write leaves no empty file behind.
  if (!written && opened->created) remove_made_file(folder, name, fd);
  return written;
}

}  // namespace tolvar::tools::fs
