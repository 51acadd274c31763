#include "tools/fs/free_blocks.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The start of a small file of the kernel's (at most `limit` bytes); nullopt where it cannot be read.
std::optional<std::string> read_small_file(const std::string& path, std::uint64_t limit) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file || !base::read_up_to(file.get(), text, limit)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t number = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
  if (parsed.ec != std::errc{}) return std::nullopt;
  return number;
}

// The name ext4 files a file system under in /sys/fs/ext4 and /proc/fs/ext4: its block device's ("loop0",
// "sda1", "dm-0"); empty where that cannot be found.
std::string ext4_name(dev_t device) {
  std::error_code error;
  const std::filesystem::path node =
      std::filesystem::read_symlink(fmt::format("/sys/dev/block/{}:{}", major(device), minor(device)), error);
  return error ? std::string() : node.filename().string();
}

// The blocks ext4 keeps back for its own bookkeeping on a filling disk: its free count holds them, yet no
// write may take them, root's neither. It tells how many in reserved_clusters, in clusters, which are
// blocks unless the file system was made with larger ones (there this counts fewer than it keeps, which
// errs towards room). 0 where that cannot be read.
std::uint64_t ext4_own_reserve(const std::string& name) {
  if (name.empty()) return 0;
  const std::optional<std::string> text =
      read_small_file(fmt::format("/sys/fs/ext4/{}/reserved_clusters", name), 32);
  return text ? parse_number(*text).value_or(0) : 0;
}

// Whether the blocks a file system keeps back from other writes are the calling thread's to take.
enum class KeptBlocks { Taken, NotTaken, Unknown };

// The number after `key` ("resuid=") on a line of ext4's options, one a line.
std::optional<std::uint64_t> option_number(std::string_view options, std::string_view key) {
  while (!options.empty()) {
    const std::size_t end = options.find('\n');
    const std::string_view line = options.substr(0, end);
    if (line.starts_with(key)) return parse_number(line.substr(key.size()));
    if (end == std::string_view::npos) break;
    options.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Whether the calling thread has CAP_SYS_RESOURCE in force; nullopt where that cannot be asked.
std::optional<bool> has_sys_resource() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return std::nullopt;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// Whether the calling thread belongs to group `group`, by its file-system group or a supplementary one;
// nullopt where its groups cannot be read.
std::optional<bool> in_group(gid_t group) {
  // A group id that cannot be set changes nothing, and the call answers with the one in force.
  if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return std::nullopt;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int read = ::getgroups(count, groups.data());
  if (read < 0) return std::nullopt;
  groups.resize(static_cast<std::size_t>(read));
  return std::ranges::find(groups, group) != groups.end();
}

// The inode of the initial user namespace's /proc/self/ns/user (the kernel's PROC_USER_INIT_INO): the one
// whose user and group ids ext4's options name, and in which its capability counts.
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;

// Whether ext2/3/4 give the calling thread the blocks they keep back. They give them (ext4_has_free_clusters,
// ext2_has_free_blocks) to a thread with CAP_SYS_RESOURCE, to the reserved-blocks user by the file-system
// uid, and to members of the reserved group unless that is root's. Which user and group those are, the
// options ext4 lists under /proc/fs/ext4 say, as the kernel holds them: a mount may set others than the
// superblock names, and a kernel may hold another group than the superblock's (some take the user's for
// it), so the superblock, which only a reader of the device could read anyway, is not asked. Unknown where
// the options cannot be read (an ext2 or ext3 without the ext4 driver) or the thread lives in another user
// namespace, whose ids and capabilities are not those the file system compares.
KeptBlocks ext_kept_blocks(const std::string& name) {
  struct stat user_namespace {};
  if (::stat("/proc/self/ns/user", &user_namespace) != 0 || user_namespace.st_ino != kInitialUserNamespace)
    return KeptBlocks::Unknown;
  const std::optional<bool> capable = has_sys_resource();
  if (capable == true) return KeptBlocks::Taken;
  if (name.empty()) return KeptBlocks::Unknown;
  const std::optional<std::string> options =
      read_small_file(fmt::format("/proc/fs/ext4/{}/options", name), 16384);
  const std::optional<std::uint64_t> user = options ? option_number(*options, "resuid=") : std::nullopt;
  const std::optional<std::uint64_t> group = options ? option_number(*options, "resgid=") : std::nullopt;
  if (!user || !group) return KeptBlocks::Unknown;
  // An id that cannot be set changes nothing, and the call answers with the one in force.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == *user) return KeptBlocks::Taken;
  if (*group != 0) {
    const std::optional<bool> member = in_group(static_cast<gid_t>(*group));
    if (!member) return KeptBlocks::Unknown;
    if (*member) return KeptBlocks::Taken;
  }
  return capable.has_value() ? KeptBlocks::NotTaken : KeptBlocks::Unknown;
}

}  // namespace

std::optional<std::uint64_t> blocks_free_for_writes(const struct statfs& info, dev_t device) {
  // A tmpfs without a size counts no blocks at all.
  if (!counts_plain_blocks(info) || info.f_blocks == 0) return std::nullopt;
  const auto available = static_cast<std::uint64_t>(info.f_bavail);
  const auto free = static_cast<std::uint64_t>(info.f_bfree);
  if (free <= available) return available;
  // The blocks f_bfree holds and f_bavail does not are kept back: for those the file system gives them to,
  // less ext4's own reserve, which is no write's.
  const bool ext = info.f_type == EXT4_SUPER_MAGIC;
  const std::string name = ext ? ext4_name(device) : std::string();
  if (ext && ext_kept_blocks(name) == KeptBlocks::NotTaken) return available;
  const std::uint64_t own = ext ? ext4_own_reserve(name) : 0;
  return std::max(available, free - std::min(free, own));
}

}  // namespace tolvar::tools::fs
