#pragma once
// Another process's memory as /proc shows it to a process that may trace it (same user, not set-id,
// ptrace scope 0): its mappings, reads of its bytes, and what they tell of a thread asleep in a system
// call: which call a kernel restart of it continues, and which library's code made it.

#include <sys/types.h>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file_descriptor.h"

namespace tolvar::computer_use::x11 {

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool writable = false;
  bool executable = false;
  /// The file mapped, or "[heap]", "[stack]", "[anon:…]"; empty for anonymous memory.
  std::string path{};
};

/// A blocked system call as /proc/PID/task/TID/syscall gives it.
struct BlockedCall {
  long number = -1;
  std::array<std::uint64_t, 6> args{};
  std::uint64_t sp = 0;
  std::uint64_t pc = 0;
};

/// Parses a line of /proc/PID/task/TID/syscall; none for a thread not blocked in a call ("running", "-1 …").
[[nodiscard]] std::optional<BlockedCall> parse_blocked_call(std::string_view line);

class ProcessMemory {
 public:
  /// Opens the memory and reads the mappings of process `pid`; none when either cannot be had, or the
  /// process has more mappings than are read.
  [[nodiscard]] static std::optional<ProcessMemory> open(pid_t pid);

  /// Reads `size` bytes at `address`; false unless all of them could be read.
  [[nodiscard]] bool read(std::uint64_t address, void* out, std::size_t size) const;
  /// Reads up to `size` bytes at `address`: as many as can be read from there on (the memory may change
  /// meanwhile, as the program maps and unmaps it); 0 when none.
  [[nodiscard]] std::size_t read_some(std::uint64_t address, void* out, std::size_t size) const;

  [[nodiscard]] const std::vector<Mapping>& mappings() const { return m_mappings; }
  /// The mapping that holds `address`; none when no mapping does.
  [[nodiscard]] const Mapping* mapping_of(std::uint64_t address) const;

  /// The call that the kernel's restart of an interrupted call (restart_syscall, which a thread shows
  /// after it was stopped and continued) continues: the number that the code before `pc` loaded for
  /// its system call instruction. None when that code does not say it plainly.
  [[nodiscard]] std::optional<long> restarted_call(std::uint64_t pc) const;

  /// The file of the code that made the blocked call: the first return address on the stack above `sp`
  /// that leads into another file than `pc` (the C library's wrapper), behind a call instruction.
  /// Empty when none is found within the bytes looked at.
  [[nodiscard]] std::string caller(std::uint64_t sp, std::uint64_t pc) const;

 private:
  ProcessMemory(base::UniqueFd mem, std::vector<Mapping> mappings)
      : m_mem(std::move(mem)), m_mappings(std::move(mappings)) {}

  // Whether the code before `address` ends in a call instruction: `address` is a return address.
  [[nodiscard]] bool follows_call(std::uint64_t address) const;

  base::UniqueFd m_mem;
  std::vector<Mapping> m_mappings;
};

}  // namespace tolvar::computer_use::x11
