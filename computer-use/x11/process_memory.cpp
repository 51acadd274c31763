/*
 * Looks into another process through /proc to find which system call a thread waits in and which
 * file's code made it. ProcessMemory::open takes the memory descriptor and a snapshot of the
 * mappings, and the other methods work from these two. parse_blocked_call yields a stack pointer
 * and a program counter, the kind of values that restarted_call and caller start from. caller
 * joins the parts: it looks up stack words among the mappings and has follows_call check the
 * instructions before each candidate. Mappings made after open are not seen.
 */
#include "computer-use/x11/process_memory.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "computer-use/x11/proc_files.h"

namespace tolvar::computer_use::x11 {
namespace {

// The longest mappings list read: a program that cannot answer pings has a few hundred lines of it.
constexpr std::uint64_t kMaxMapsBytes = 512 * 1024;
// How much of a blocked thread's stack is searched for the return address of its wait: the C library's
// frames below it take a few hundred bytes.
constexpr std::size_t kStackLooked = 4096;

// The words of a line, split at spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  // The words are views into `line`, not copies: they last only as long as its text, and
  // parse_mapping relies on this to find a word's offset by subtracting pointers.
  std::vector<std::string_view> out;
  while (!line.empty()) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\n'))
      line.remove_prefix(1);
    const std::string_view word = line.substr(0, line.find_first_of(" \n"));
    if (word.empty()) break;
    out.push_back(word);
    line.remove_prefix(word.size());
  }
  return out;
}

// One line of /proc/PID/maps: "start-end perms offset dev inode   path".
std::optional<Mapping> parse_mapping(std::string_view line) {
  const std::vector<std::string_view> words = words_of(line);
  // Five words are enough, as an anonymous mapping has no path.
  if (words.size() < 5) return std::nullopt;
  const std::size_t dash = words[0].find('-');
  if (dash == std::string_view::npos || words[1].size() < 4) return std::nullopt;
  const auto start = proc_number(words[0].substr(0, dash), 16);
  const auto end = proc_number(words[0].substr(dash + 1), 16);
  if (!start || !end || *end <= *start) return std::nullopt;
  Mapping mapping{
      .start = *start, .end = *end, .writable = words[1][1] == 'w', .executable = words[1][2] == 'x'};
  // The path is the rest of the line after the inode; it may hold spaces.
  if (words.size() > 5) {
    // Cutting from the sixth word to the line's end keeps the spaces: for "/opt/a b.so" that word
    // is only "/opt/a", but the path comes out whole.
    const std::size_t at = static_cast<std::size_t>(words[5].data() - line.data());
    mapping.path = std::string(line.substr(at));
    while (!mapping.path.empty() && mapping.path.back() == '\n')
      mapping.path.pop_back();
  }
  // An unreadable mapping keeps its range, so mapping_of still finds it, but loses its path, so
  // caller passes over it.
  if (words[1][0] != 'r') return Mapping{.start = *start, .end = *end};
  return mapping;
}

}  // namespace

// Expects the form of /proc/PID/syscall for a blocked thread: the number in decimal, then six
// arguments, the stack pointer and the program counter in hexadecimal, nine words in all. The
// shorter lines for a running thread, or one blocked outside a system call, give none.
std::optional<BlockedCall> parse_blocked_call(std::string_view line) {
  const std::vector<std::string_view> words = words_of(line);
  if (words.size() != 9) return std::nullopt;
  BlockedCall call;
  const auto [end, error] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), call.number);
  if (error != std::errc() || end != words[0].data() + words[0].size() || call.number < 0)
    return std::nullopt;
  std::array<std::uint64_t, 8> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = proc_number(words[i + 1], 16);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  std::copy_n(values.begin(), call.args.size(), call.args.begin());
  call.sp = values[6];
  call.pc = values[7];
  return call;
}

std::optional<ProcessMemory> ProcessMemory::open(pid_t pid) {
  base::UniqueFd mem(::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return std::nullopt;
  // One byte more than the limit is asked for, so that a list of exactly 524288 bytes is told from
  // a longer one. A longer list is refused, as a cut one would lack mappings.
  const std::optional<std::string> text =
      read_proc_file(fmt::format("/proc/{}/maps", pid), kMaxMapsBytes + 1);
  if (!text || text->size() > kMaxMapsBytes) return std::nullopt;
  std::vector<Mapping> mappings;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The extra one drops the newline; the minimum covers a last line without one.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (auto mapping = parse_mapping(line)) mappings.push_back(std::move(*mapping));
  }
  return ProcessMemory(std::move(mem), std::move(mappings));
}

bool ProcessMemory::read(std::uint64_t address, void* out, std::size_t size) const {
  return read_some(address, out, size) == size;
}

std::size_t ProcessMemory::read_some(std::uint64_t address, void* out, std::size_t size) const {
  // The file offset is signed, so a range that would run past LLONG_MAX is refused before the
  // cast.
  if (address == 0 || address > static_cast<std::uint64_t>(LLONG_MAX) - size) return 0;
  // A read can come back short where the mapped memory ends; read counts that as failure, while
  // read_some passes on the count.
  const ssize_t got = ::pread(m_mem.get(), out, size, static_cast<off_t>(address));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

const Mapping* ProcessMemory::mapping_of(std::uint64_t address) const {
  // Finds the first mapping that starts beyond the address, so the one before it is the only
  // candidate. This needs the mappings in ascending order, as the kernel lists them. With
  // 0x1000-0x2000 and 0x3000-0x4000, the address 0x2800 leads to the first, whose end it has
  // passed, and gives null.
  const auto found = std::upper_bound(m_mappings.begin(), m_mappings.end(), address,
                                      [](std::uint64_t a, const Mapping& m) { return a < m.start; });
  if (found == m_mappings.begin()) return nullptr;
  const Mapping& mapping = *std::prev(found);
  return address < mapping.end ? &mapping : nullptr;
}

std::optional<long> ProcessMemory::restarted_call(std::uint64_t pc) const {
#if defined(__x86_64__)
  // mov $NUMBER, %eax; syscall: how the C library's wrappers load the number right before the call.
  std::array<std::uint8_t, 7> code{};
  // `pc` is the address right after the system call instruction, so the seven bytes before it are
  // five of mov and two of syscall. The bytes b8 07 00 00 00 0f 05 give 7.
  if (pc < code.size() || !read(pc - code.size(), code.data(), code.size())) return std::nullopt;
  if (code[0] != 0xb8 || code[5] != 0x0f || code[6] != 0x05) return std::nullopt;
  std::uint32_t number = 0;
  std::memcpy(&number, &code[1], sizeof number);
  return static_cast<long>(number);
#elif defined(__aarch64__)
  // movz x8, #NUMBER; svc #0.
  std::array<std::uint32_t, 2> code{};
  if (pc < sizeof code || !read(pc - sizeof code, code.data(), sizeof code)) return std::nullopt;
  // The mask leaves out the 16-bit immediate, held in bits 5 to 20, and checks the rest, register
  // x8 included. 0xd2800928 passes and gives 73.
  if ((code[0] & 0xffe0001fU) != 0xd2800008U || code[1] != 0xd4000001U) return std::nullopt;
  return static_cast<long>((code[0] >> 5) & 0xffffU);
#else
  (void)pc;
  return std::nullopt;
#endif
}

bool ProcessMemory::follows_call(std::uint64_t address) const {
#if defined(__x86_64__)
  std::array<std::uint8_t, 7> code{};
  if (address < code.size() || !read(address - code.size(), code.data(), code.size())) return false;
  // Counts back from the address: before(1) is the byte just ahead of it, and before(5) is
  // code[2], where a call with a four-byte offset has its opcode.
  const auto before = [&](std::size_t n) { return code[code.size() - n]; };
  const bool relative = before(5) == 0xe8;                                 // call rel32
  const bool through_rip = before(6) == 0xff && before(5) == 0x15;         // call *disp32(%rip)
  const bool register_ = before(2) == 0xff && (before(1) & 0xf8) == 0xd0;  // call *%reg
  const bool high_register = before(3) == 0x41 && before(2) == 0xff && (before(1) & 0xf8) == 0xd0;
  const bool short_offset = before(3) == 0xff && (before(2) & 0xf8) == 0x50;  // call *disp8(%reg)
  const bool long_offset = before(6) == 0xff && (before(5) & 0xf8) == 0x90;   // call *disp32(%reg)
  return relative || through_rip || register_ || high_register || short_offset || long_offset;
#elif defined(__aarch64__)
  std::uint32_t code = 0;
  if (address < sizeof code || !read(address - sizeof code, &code, sizeof code)) return false;
  // The masks drop the 26-bit offset of bl and the register number of blr.
  return (code & 0xfc000000U) == 0x94000000U || (code & 0xfffffc1fU) == 0xd63f0000U;  // bl, blr
#else
  (void)address;
  return false;
#endif
}

std::string ProcessMemory::caller(std::uint64_t sp, std::uint64_t pc) const {
  const Mapping* wrapper = mapping_of(pc);
  const Mapping* stack = mapping_of(sp);
  if (!wrapper || !stack || wrapper->path.empty()) return {};
  std::array<std::uint64_t, kStackLooked / sizeof(std::uint64_t)> words{};
  // Stops at the end of the stack's mapping, since read fails unless it gets every byte, and
  // rounds down to whole words: 20 bytes below the end, 16 are read.
  const std::size_t bytes = std::min<std::uint64_t>(sizeof words, stack->end - sp) / 8 * 8;
  if (bytes == 0 || !read(sp, words.data(), bytes)) return {};
  // The stack grows downwards, so going up from `sp` meets the innermost frames first, and the
  // first match is the nearest caller outside the wrapper's own file.
  for (std::size_t i = 0; i < bytes / 8; ++i) {
    const Mapping* code = mapping_of(words[i]);
    // Code of no file ([vdso]) is the kernel's, not a caller's.
    if (!code || !code->executable || code->path.empty() || code->path.front() == '[' ||
        code->path == wrapper->path)
      continue;
    // Tested last because it reads the process's memory, which the mapping checks above spare for
    // words that point at no code.
    if (follows_call(words[i])) return code->path;
  }
  // Empty also when a mapping or the stack could not be read, so the result does not tell these
  // cases apart.
  return {};
}

}  // namespace tolvar::computer_use::x11
