#pragma once
// Reading what /proc shows of another process: the start of a file, and the numbers its files write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::computer_use::x11 {

/// The first `limit` bytes of the file at `path` (all of it when shorter); none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_proc_file(const std::string& path, std::uint64_t limit);

/// The number that the whole of `text` writes in `base` (with base 16 after an optional "0x"); none for
/// anything else.
[[nodiscard]] std::optional<std::uint64_t> proc_number(std::string_view text, int base = 10);

}  // namespace tolvar::computer_use::x11
