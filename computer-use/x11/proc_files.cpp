/*
 * Reads a bounded start of a file into a string and parses numbers strictly, with an empty
 * optional for any failure.
 */
#include "computer-use/x11/proc_files.h"

#include <charconv>
#include <system_error>

#include <fcntl.h>

#include "base/file_descriptor.h"

namespace tolvar::computer_use::x11 {

std::optional<std::string> read_proc_file(const std::string& path, std::uint64_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  if (!base::read_up_to(fd.get(), out, limit)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> proc_number(std::string_view text, int base) {
  // from_chars takes no "0x" itself. A bare "0x" leaves no digits and is refused.
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing stops at the first character that is no digit: "12ab" in base 10 ends at 'a', short of
  // the end, and gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tolvar::computer_use::x11
