#pragma once
// OutputCapture: what a shell call keeps of one output stream, whatever its length: the first bytes
// (`head`, half the limit) and the last bytes (`tail`, the other half), with the count of every byte
// that came. The bytes dropped are exactly those between head and tail, so memory stays within the
// limit while a command writes gigabytes.
//
//   OutputCapture capture(8);
//   capture_append(capture, "abcdefghij");
//   render_capped_output(capture)   ->  "abcd\n… [2 bytes omitted] …\nghij"
//
// Not thread-safe: the shell runner keeps each capture behind a lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::tools::shell {

class OutputCapture {
 public:
  /// A capture keeping at most `limit` bytes: ⌊limit/2⌋ in the head and the rest in the tail. Memory
  /// grows with what arrives, up to the limit, so a large limit costs nothing until it is used.
  explicit OutputCapture(std::uint64_t limit);

  std::uint64_t limit() const { return m_limit; }
  /// Every byte ever appended.
  std::uint64_t total() const { return m_total; }
  /// The first bytes of the stream.
  std::string_view head() const { return m_head; }
  /// The last bytes of the stream that did not go into the head, in stream order.
  std::string tail() const;

  friend void capture_append(OutputCapture& capture, std::string_view bytes);

 private:
  void append_to_tail(std::string_view bytes);

  std::uint64_t m_limit;
  std::size_t m_head_limit;
  std::size_t m_tail_limit;
  std::uint64_t m_total = 0;
  std::string m_head;
  // A ring once full: m_tail_start is its oldest byte. Before the first wrap it is 0 and the bytes
  // simply run in order.
  std::string m_tail;
  std::size_t m_tail_start = 0;
};

/// Counts `bytes`, fills the head while it has room and passes the rest through the tail, which keeps
/// only the last bytes.
void capture_append(OutputCapture& capture, std::string_view bytes);

/// The captured text: the head decoded as UTF-8, then, when bytes were dropped,
/// "\n… [{n} bytes omitted] …\n", then the tail decoded on its own. Ill-formed UTF-8 (also a character
/// that a cut split, on each side of the cut) becomes U+FFFD.
[[nodiscard]] std::string render_capped_output(const OutputCapture& capture);

/// The limits of one call's two captures for the setting `output_cap_bytes` (at least 1024 is used):
/// three quarters for standard output, one quarter for standard error.
struct CaptureLimits {
  std::uint64_t stdout_limit;
  std::uint64_t stderr_limit;
};
[[nodiscard]] CaptureLimits capture_limits(std::uint64_t output_cap_bytes);

}  // namespace tolvar::tools::shell
