#pragma once
// What a file system's own count of free blocks says for certain about the room a write may take.

#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tolvar::tools::fs {

/// The most blocks (of `info.f_frsize` bytes) that a write by this process may still take of the file
/// system `info` describes, on `device` (the st_dev of a file there): the blocks kept for root count for
/// root only, and ext4's own reserve for none. Nullopt where the count says nothing for certain: a file
/// system that compresses or shares blocks, a tmpfs without a size. A write that needs more cannot be
/// done; one that needs fewer may still fail, since the file system's bookkeeping and its rounding take
/// blocks on top of those the bytes fill.
[[nodiscard]] std::optional<std::uint64_t> blocks_free_for_writes(const struct statfs& info, dev_t device);

}  // namespace tolvar::tools::fs
