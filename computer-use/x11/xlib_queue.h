#pragma once
// Whether events wait in Xlib's own queue inside another process: read off its connection, so no longer
// unread on the socket, and not yet taken by the program. A program that takes one event each time its
// connection wakes it and leaves the rest in the queue, or that waits on its connection for one
// particular event (a clipboard read) while others queue up behind, sleeps on its connection with
// nothing unread on it all the same.
//
// The queue is read from the program's Display, found in its memory by the fields of the Display's
// public part, whose layout Xlib's ABI fixes (programs compile macros that read it, QLength among
// them): the connection's descriptor, protocol version 11.0, and the resource base and mask of the
// client that owns the receiving window.

#include <sys/types.h>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "computer-use/x11/process_memory.h"

namespace tolvar::computer_use::x11 {

enum class EventQueue {
  /// No Display of the client was found: a program on XCB alone, or one whose memory is too large to
  /// search.
  Unknown,
  Empty,
  /// Events wait in it.
  Holding,
  /// Caught in the middle of a change: the program runs.
  Changing,
};

/// The public part of Xlib's Display on 64-bit systems, as far as it is read here: the offsets of its
/// fields.
struct XlibDisplayLayout {
  static constexpr std::size_t kFd = 16;
  static constexpr std::size_t kProtoMajor = 24;
  static constexpr std::size_t kProtoMinor = 28;
  static constexpr std::size_t kResourceBase = 40;
  static constexpr std::size_t kResourceMask = 48;
  static constexpr std::size_t kVnumber = 112;
  static constexpr std::size_t kHead = 120;
  static constexpr std::size_t kTail = 128;
  static constexpr std::size_t kQlen = 136;
  static constexpr std::size_t kRead = 140;
};

class XlibQueues {
 public:
  /// `mask`: the X server's resource id mask, the same for every client.
  explicit XlibQueues(std::uint32_t mask) : m_mask(mask) {}

  /// What Xlib's queue holds for the client whose resources start at `base`, in process `pid` whose
  /// memory is `memory` and whose connections to the X server are `x_fds`. Where the Display was found
  /// is remembered for later looks, and that it was not for a few.
  [[nodiscard]] EventQueue queue(pid_t pid, const ProcessMemory& memory, const std::vector<int>& x_fds,
                                 std::uint32_t base);

 private:
  // Whether the bytes of a Display's public part (kRead of them) are those of the client's.
  [[nodiscard]] bool is_display(const std::uint8_t* bytes, const std::vector<int>& x_fds,
                                std::uint32_t base) const;
  [[nodiscard]] std::optional<std::uint64_t> find(const ProcessMemory& memory, const std::vector<int>& x_fds,
                                                  std::uint32_t base) const;

  std::uint32_t m_mask;
  struct Found {
    std::optional<std::uint64_t> address{};
    // Looks since it was not found.
    std::uint32_t misses = 0;
  };
  // Where the Display of each process and client was found, or that it was not.
  std::map<std::pair<pid_t, std::uint32_t>, Found> m_found;
};

}  // namespace tolvar::computer_use::x11
