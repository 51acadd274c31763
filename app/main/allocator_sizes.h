#pragma once
// The two sizes of glibc's allocator that decide what freed memory goes back to the system, held for the
// life of the process (memory_return.h tells why they matter). Apart from the rest of the program's start
// so that the check of them (allocator_probe/) builds without a sanitizer, whose allocator would replace
// glibc's.

#include <cstddef>

namespace tolvar::app::program {

/// Blocks from this size on are mapped apart, and unmapped when freed: a long answer's texts and
/// frames. The pieces of a history (256 KiB) and the pages' unread replies stay below it, in the
/// arenas, where they are used again without fresh pages: mapping those apart (a threshold of 256 KiB)
/// cost load_session of 180 MiB a sixth of its time.
inline constexpr std::size_t kMappedApartFrom = std::size_t{4} << 20;
/// An arena's free top is given back, but for glibc's small pad, once it grows past this size; below it
/// the top is kept for the next blocks.
inline constexpr std::size_t kArenaTopKept = std::size_t{1} << 20;

/// Holds glibc's two sizes at kMappedApartFrom and kArenaTopKept for the life of the process. Called
/// first thing at start; under a sanitizer, whose allocator replaces glibc's, it does nothing.
void fix_allocator_thresholds();

}  // namespace tolvar::app::program
