#include "secrets/vault_disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/os_error.h"
#include "base/try.h"

namespace tolvar::secrets {
namespace {

// Temporary files are named "secrets.XXXXXX.tmp" beside "secrets.vault", the Xs made unique by mkostemps.
constexpr std::string_view kTemporaryMiddle = "XXXXXX";
constexpr std::string_view kTemporaryExtension = ".tmp";

[[nodiscard]] std::expected<void, int> rename_into_place(const std::string& from,
                                                         const std::filesystem::path& to, Replace replace) {
  if (replace == Replace::Yes) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails just as atomically when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  ::unlink(from.c_str());
  return {};
}

[[nodiscard]] std::expected<void, int> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

/// Removes the temporary files that writers of `path` left behind when they ended mid-write. Only
/// called under the folder's lock, when no writer is at work: whatever temporary file exists is stale.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.stem().native() + ".";
  std::error_code error;
  for (std::filesystem::directory_iterator it(path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (name.size() == prefix.size() + kTemporaryMiddle.size() + kTemporaryExtension.size() &&
        name.starts_with(prefix) && name.ends_with(kTemporaryExtension))
      ::unlink(it->path().c_str());
  }
}

}  // namespace

bool names_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<std::string, std::string> read_vault_text(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put at the path must not hang the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(base::os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(base::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::string too_large = "the file is larger than 16 MiB";
  if (static_cast<std::uint64_t>(info.st_size) > kMaxVaultFileBytes) return std::unexpected(too_large);
  std::string text;
  // One byte past the limit tells a file that grew since fstat.
  if (auto read = base::read_up_to(fd.get(), text, kMaxVaultFileBytes + 1); !read)
    return std::unexpected(base::os_error_text(read.error()));
  if (text.size() > kMaxVaultFileBytes) return std::unexpected(too_large);
  return text;
}

std::expected<FolderLock, int> FolderLock::acquire(const std::filesystem::path& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return FolderLock(std::move(fd));
}

std::expected<void, int> replace_file(const FolderLock& lock, const std::filesystem::path& path,
                                      std::string_view text, Replace replace) {
  remove_stale_temporaries(path);
  // A name of its own for every write: two writers never share (and truncate) one temporary file.
  std::string temporary = (path.parent_path() / path.stem()).native() + "." + std::string(kTemporaryMiddle) +
                          std::string(kTemporaryExtension);
  base::UniqueFd fd(::mkostemps(temporary.data(), static_cast<int>(kTemporaryExtension.size()), O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  auto written = [&]() -> std::expected<void, int> {
    // mkostemps asks for 0600 but the umask could take more away; the owner must keep reading it.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno);
    TRY(base::write_all(fd.get(), text));
    TRY(fsync_fd(fd.get()));
    if (::close(fd.release()) != 0) return std::unexpected(errno);
    TRY(rename_into_place(temporary, path, replace));
    // The rename itself reaches the disk only with the folder.
    return fsync_fd(lock.fd());
  }();
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace tolvar::secrets
