// allocator_probe: checks in a process of its own, built without a sanitizer, that glibc's allocator holds
// the sizes fix_allocator_thresholds sets (allocator_sizes.h), whatever was freed before:
//   - a block of kMappedApartFrom is mapped apart, and unmapped when freed; one just below it comes from an
//     arena;
//   - a free top just past kArenaTopKept goes back to the system at once, in the main arena and in a
//     thread's; a free top below it is kept for the next blocks.
// Before any of it a block of 16 MiB is freed, as a long answer is: left to itself, glibc would then keep
// blocks up to 16 MiB in the arenas and their free tops up to 32 MiB. No periodic trim runs here, so
// nothing but the allocator's own sizes gives memory back.
//
// Prints a line per check; exits 1 when one fails.

#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/main/allocator_sizes.h"

namespace {

using tolvar::app::program::kArenaTopKept;
using tolvar::app::program::kMappedApartFrom;

constexpr std::size_t kKiB = 1024;

int failures = 0;

void check(bool held, const char* what, std::size_t before, std::size_t with, std::size_t after) {
  if (!held) ++failures;
  std::printf("%s: %s (KiB before the block %zu, with it %zu, after its free %zu)\n", held ? "ok" : "FAIL",
              what, before / kKiB, with / kKiB, after / kKiB);
}

void* allocate(std::size_t size) {
  void* block = std::malloc(size);
  // Kept from being left out: the block is used.
  asm volatile("" : : "g"(block) : "memory");
  return block;
}

// What a block of `size` did to the arenas' memory (mallinfo2().arena): before it, with it, after its free.
struct Arenas {
  std::size_t before;
  std::size_t with;
  std::size_t after;
};

Arenas arenas_around(std::size_t size) {
  Arenas arenas{};
  arenas.before = mallinfo2().arena;
  void* block = allocate(size);
  arenas.with = mallinfo2().arena;
  std::free(block);
  arenas.after = mallinfo2().arena;
  return arenas;
}

// A block is mapped apart from the held size on, and comes from the arenas just below it.
void check_mapped_apart() {
  struct Case {
    const char* what;
    std::size_t size;
    bool mapped;
  };
  const Case cases[] = {
      {"a block of the held size is mapped apart", kMappedApartFrom, true},
      {"a block just below it comes from an arena", kMappedApartFrom - kMappedApartFrom / 8, false},
  };
  for (const Case& c : cases) {
    const std::size_t before = mallinfo2().hblkhd;
    void* block = allocate(c.size);
    const std::size_t with = mallinfo2().hblkhd;
    std::free(block);
    const std::size_t after = mallinfo2().hblkhd;
    check((with >= before + c.size) == c.mapped && after == before, c.what, before, with, after);
  }
}

// Each block is taken from the arena's free top, which it extends (the arena grows), and freeing it makes
// the top that much larger again.
void check_arena_top(const char* arena) {
  struct Case {
    const char* what;
    std::size_t size;
    bool given_back;
  };
  // glibc keeps a pad of 128 KiB on the top: a block of a quarter past the size makes a top past it, one of
  // half the size a top below it.
  const Case cases[] = {
      {"a free top just past the kept size goes back to the system", kArenaTopKept + kArenaTopKept / 4, true},
      {"a free top below the kept size is kept", kArenaTopKept / 2, false},
  };
  for (const Case& c : cases) {
    const Arenas arenas = arenas_around(c.size);
    std::printf("%s: ", arena);
    const bool fresh = arenas.with >= arenas.before + c.size / 2;
    const bool given_back = arenas.after + c.size / 2 <= arenas.with;
    const bool kept = arenas.after == arenas.with;
    check(fresh && (c.given_back ? given_back : kept), c.what, arenas.before, arenas.with, arenas.after);
  }
}

}  // namespace

int main() {
  tolvar::app::program::fix_allocator_thresholds();
  std::free(allocate(std::size_t{16} << 20));
  check_mapped_apart();
  check_arena_top("the main arena");
  // A second thread gets an arena of its own.
  std::thread([] { check_arena_top("a thread's arena"); }).join();
  return failures == 0 ? 0 : 1;
}
