#include "computer-use/x11/xlib_queue.h"

#include <algorithm>
#include <cstring>

namespace tolvar::computer_use::x11 {
namespace {

// How much of a process's memory is searched for its Display at most: the heap of a program that
// cannot answer pings is a few MiB. The search runs while input waits.
constexpr std::uint64_t kMaxSearched = 64ULL << 20;
constexpr std::size_t kChunk = 1 << 20;
// malloc's alignment, where a Display starts.
constexpr std::size_t kAlignment = 16;
constexpr std::uint64_t kPage = 4096;
// A process whose Display was not found is searched again after this many looks: its memory may have
// changed under the search.
constexpr std::uint32_t kSearchAgainAfter = 16;
// Beyond this many processes and clients remembered, they are forgotten and found again.
constexpr std::size_t kMaxRemembered = 64;
// X11's protocol version, as a Display holds it.
constexpr std::int32_t kProtocol = 11;

template <typename T>
T field(const std::uint8_t* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// Where a Display of a running program may lie: memory of no file, the heap among it.
bool searched(const Mapping& mapping) {
  return mapping.writable && !mapping.executable &&
         (mapping.path.empty() || mapping.path == "[heap]" || mapping.path.starts_with("[anon:"));
}

}  // namespace

bool XlibQueues::is_display(const std::uint8_t* bytes, const std::vector<int>& x_fds,
                            std::uint32_t base) const {
  using L = XlibDisplayLayout;
  const auto fd = field<std::int32_t>(bytes, L::kFd);
  return field<std::int32_t>(bytes, L::kProtoMajor) == kProtocol &&
         field<std::int32_t>(bytes, L::kProtoMinor) == 0 &&
         field<std::int32_t>(bytes, L::kVnumber) == kProtocol &&
         field<std::uint64_t>(bytes, L::kResourceBase) == base &&
         field<std::uint64_t>(bytes, L::kResourceMask) == m_mask &&
         std::find(x_fds.begin(), x_fds.end(), fd) != x_fds.end();
}

std::optional<std::uint64_t> XlibQueues::find(const ProcessMemory& memory, const std::vector<int>& x_fds,
                                              std::uint32_t base) const {
  using L = XlibDisplayLayout;
  std::vector<std::uint8_t> chunk(kChunk + L::kRead);
  std::uint64_t left = kMaxSearched;
  // The heap first: a Display opened by the main thread lies there. Then the smaller mappings first: a
  // thread's malloc arena is no larger than its use, and a mapping too large to be searched whole
  // (a sanitizer's shadow) is left out.
  std::vector<const Mapping*> order;
  for (const Mapping& mapping : memory.mappings())
    if (searched(mapping) && mapping.end - mapping.start <= kMaxSearched) order.push_back(&mapping);
  std::sort(order.begin(), order.end(), [](const Mapping* a, const Mapping* b) {
    const bool a_heap = a->path == "[heap]";
    const bool b_heap = b->path == "[heap]";
    if (a_heap != b_heap) return a_heap;
    return a->end - a->start < b->end - b->start;
  });
  for (const Mapping* mapping : order) {
    for (std::uint64_t at = mapping->start; at < mapping->end && left > 0;) {
      const std::size_t wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>({mapping->end - at, chunk.size(), left + L::kRead}));
      if (wanted < L::kRead) break;
      // A page that went meanwhile (the program shrank its heap) is stepped over.
      const std::size_t size = memory.read_some(at, chunk.data(), wanted);
      if (size < L::kRead) {
        at += kPage;
        left -= std::min<std::uint64_t>(left, kPage);
        continue;
      }
      for (std::size_t offset = 0; offset + L::kRead <= size; offset += kAlignment)
        if (is_display(chunk.data() + offset, x_fds, base)) return at + offset;
      const std::uint64_t step = ((size - L::kRead) / kAlignment + 1) * kAlignment;
      at += step;
      left -= std::min(left, step);
    }
    if (left == 0) break;
  }
  return std::nullopt;
}

EventQueue XlibQueues::queue(pid_t pid, const ProcessMemory& memory, const std::vector<int>& x_fds,
                             std::uint32_t base) {
  using L = XlibDisplayLayout;
  // The layout is that of 64-bit systems.
  if constexpr (sizeof(void*) != 8) return EventQueue::Unknown;
  const auto key = std::make_pair(pid, base);
  std::uint8_t bytes[L::kRead];
  auto found = m_found.find(key);
  // A Display seen before is read where it was, unless it no longer holds that client's (the process
  // closed it, or its id went to another process). One not found is searched for again now and then.
  if (found != m_found.end() && found->second.address &&
      !(memory.read(*found->second.address, bytes, sizeof bytes) && is_display(bytes, x_fds, base))) {
    m_found.erase(found);
    found = m_found.end();
  }
  if (found != m_found.end() && !found->second.address && ++found->second.misses > kSearchAgainAfter) {
    m_found.erase(found);
    found = m_found.end();
  }
  if (found == m_found.end()) {
    if (m_found.size() >= kMaxRemembered) m_found.clear();
    found = m_found.emplace(key, Found{.address = find(memory, x_fds, base)}).first;
    if (found->second.address && !memory.read(*found->second.address, bytes, sizeof bytes))
      return EventQueue::Changing;
  }
  if (!found->second.address) return EventQueue::Unknown;
  const auto head = field<std::uint64_t>(bytes, L::kHead);
  const auto tail = field<std::uint64_t>(bytes, L::kTail);
  const auto length = field<std::int32_t>(bytes, L::kQlen);
  if (head == 0 && tail == 0 && length == 0) return EventQueue::Empty;
  // Anything else that is not a plain queue of events was caught in the middle of a change.
  return head != 0 && tail != 0 && length > 0 ? EventQueue::Holding : EventQueue::Changing;
}

}  // namespace tolvar::computer_use::x11
