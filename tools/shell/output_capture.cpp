/*
 * Keeps the start and end of a byte stream in bounded memory and renders them as text.
 * capture_append counts each chunk, fills the head first and hands the remainder to
 * append_to_tail, which overwrites its oldest bytes once full. Because the tail gets nothing until
 * the head is full, the two are adjacent in the stream unless the ring has dropped bytes, and
 * render_capped_output derives the gap from the total.
 */
#include "tools/shell/output_capture.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace tolvar::tools::shell {
namespace {

// A limit larger than memory can hold keeps what memory can hold: the output never reaches it anyway.
std::size_t to_size(std::uint64_t value) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max() / 2));
}

}  // namespace

OutputCapture::OutputCapture(std::uint64_t limit)
    : m_limit(limit), m_head_limit(to_size(limit / 2)), m_tail_limit(to_size(limit - limit / 2)) {}

std::string OutputCapture::tail() const {
  std::string ordered(std::string_view(m_tail).substr(m_tail_start));
  ordered.append(std::string_view(m_tail).substr(0, m_tail_start));
  return ordered;
}

void OutputCapture::append_to_tail(std::string_view bytes) {
  const std::size_t limit = m_tail_limit;
  if (limit == 0) return;
  if (bytes.size() >= limit) {
    m_tail.assign(bytes.substr(bytes.size() - limit));
    m_tail_start = 0;
    return;
  }
  // While the tail is still growing, m_tail_start is 0, so appending keeps stream order.
  if (m_tail.size() < limit) {
    const std::size_t take = std::min(limit - m_tail.size(), bytes.size());
    m_tail.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  // Full: each new byte takes the place of the oldest.
  while (!bytes.empty()) {
    // One copy stops at the buffer's physical end: with limit 4 and start 3, two bytes go to index
    // 3 and then, after the wrap, to index 0.
    const std::size_t n = std::min(bytes.size(), limit - m_tail_start);
    std::memcpy(m_tail.data() + m_tail_start, bytes.data(), n);
    m_tail_start = (m_tail_start + n) % limit;
    bytes.remove_prefix(n);
  }
}

void capture_append(OutputCapture& capture, std::string_view bytes) {
  capture.m_total += bytes.size();
  if (capture.m_head.size() < capture.m_head_limit) {
    const std::size_t take = std::min(capture.m_head_limit - capture.m_head.size(), bytes.size());
    capture.m_head.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (!bytes.empty()) capture.append_to_tail(bytes);
}

std::string render_capped_output(const OutputCapture& capture) {
  const std::string tail = capture.tail();
  std::string text = base::text::decode_utf8_lossy(capture.head());
  const std::uint64_t kept = capture.head().size() + tail.size();
  if (capture.total() != kept) text.append(fmt::format("\n… [{} bytes omitted] …\n", capture.total() - kept));
  // Decoded apart from the head even when nothing was dropped, so a character split between them
  // gives replacements, not the character.
  base::text::append_utf8_lossy(text, tail);
  return text;
}

CaptureLimits capture_limits(std::uint64_t output_cap_bytes) {
  // For 1027 this gives 768 + 9 / 4 = 770 and 256, so rounding can leave a byte of the cap unused.
  const std::uint64_t cap = std::max<std::uint64_t>(output_cap_bytes, 1024);
  // 3·C/4 without overflow for any C.
  return CaptureLimits{.stdout_limit = cap / 4 * 3 + (cap % 4) * 3 / 4, .stderr_limit = cap / 4};
}

}  // namespace tolvar::tools::shell
