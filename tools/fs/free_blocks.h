#pragma once
// What a file system's own count of free blocks says for certain about the room a write may take.

#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tolvar::tools::fs {

/// The most blocks (of `info.f_frsize` bytes) that a write by the calling thread may still take of the
/// file system `info` describes, on `device` (the st_dev of a file there). The blocks ext2/3/4 keep back
/// count for those the file system gives them to (the reserved-blocks user, members of the reserved group,
/// a process with CAP_SYS_RESOURCE), and where it cannot be told whether the thread is one of them (the
/// file system's options cannot be read, another user namespace) they count too, so that the file system
/// itself decides; ext4's own reserve counts for none. Nullopt where the count says nothing for certain: a
/// file system that compresses or shares blocks, a tmpfs without a size. A write that needs more cannot be
/// done; one that needs fewer may still fail, since the file system's bookkeeping and its rounding take
/// blocks on top of those the bytes fill, and the blocks kept back may not be the thread's.
[[nodiscard]] std::optional<std::uint64_t> blocks_free_for_writes(const struct statfs& info, dev_t device);

}  // namespace tolvar::tools::fs
