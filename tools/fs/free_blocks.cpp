#include "tools/fs/free_blocks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/file_descriptor.h"

namespace tolvar::tools::fs {
namespace {

// File systems whose free blocks count each byte a write adds: nothing is compressed or shared.
bool counts_plain_blocks(const struct statfs& info) {
  switch (info.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The blocks ext4 keeps back for its own bookkeeping on a filling disk: its free count holds them, yet no
// write may take them, root's neither. It tells how many under /sys/fs/ext4/<device name>, in clusters,
// which are blocks unless the file system was made with larger ones (there this counts fewer than it
// keeps, which errs towards room). 0 where that cannot be read.
std::uint64_t ext4_kept_blocks(dev_t device) {
  std::error_code error;
  const std::filesystem::path node =
      std::filesystem::read_symlink(fmt::format("/sys/dev/block/{}:{}", major(device), minor(device)), error);
  if (error || node.filename().empty()) return 0;
  const base::UniqueFd file(
      ::open(fmt::format("/sys/fs/ext4/{}/reserved_clusters", node.filename().string()).c_str(),
             O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file || !base::read_up_to(file.get(), text, 32)) return 0;
  std::uint64_t clusters = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), clusters);
  return parsed.ec == std::errc{} ? clusters : 0;
}

}  // namespace

std::optional<std::uint64_t> blocks_free_for_writes(const struct statfs& info, dev_t device) {
  // A tmpfs without a size counts no blocks at all.
  if (!counts_plain_blocks(info) || info.f_blocks == 0) return std::nullopt;
  const auto available = static_cast<std::uint64_t>(info.f_bavail);
  if (::geteuid() != 0) return available;
  // Root may take the blocks kept for root too, which f_bfree holds and f_bavail does not; so does ext4's
  // own reserve.
  const auto free = static_cast<std::uint64_t>(info.f_bfree);
  const std::uint64_t kept = info.f_type == EXT4_SUPER_MAGIC ? ext4_kept_blocks(device) : 0;
  return std::max(available, free - std::min(free, kept));
}

}  // namespace tolvar::tools::fs
