#include "storage/string_run.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvar::storage {
namespace detail {

StringRun plain_string_run_bytes(const char* p, const char* end) {
  bool has_high = false;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') break;
    has_high = has_high || c >= 0x80;
  }
  return {p, has_high};
}

StringRun plain_string_run_words(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when a byte of `v` is zero, or below `n` for the second: exact as a yes or no, though a
  // byte after a true one may be marked too, which is why the word that has one is finished byte by byte.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto has_below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  std::uint64_t seen = 0;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((has_below(word, 0x20) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0)
      break;
    seen |= word;
    p += 8;
  }
  const StringRun rest = plain_string_run_bytes(p, end);
  return {rest.end, rest.has_high || (seen & kHigh) != 0};
}

#if defined(__SSE2__)
StringRun plain_string_run_vectors(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  __m128i seen = zero;
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte at most 0x1F is one that saturating subtraction of 0x1F takes to zero.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_subs_epu8(v, last_control), zero));
    const auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (stop_mask != 0) {
      const int at = __builtin_ctz(stop_mask);
      const auto high_before = static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1U << at) - 1);
      return {p + at, high_before != 0 || _mm_movemask_epi8(seen) != 0};
    }
    seen = _mm_or_si128(seen, v);
    p += 16;
  }
  const StringRun rest = plain_string_run_words(p, end);
  return {rest.end, rest.has_high || _mm_movemask_epi8(seen) != 0};
}
#endif

}  // namespace detail

StringRun plain_string_run(const char* p, const char* end) {
#if defined(__SSE2__)
  return storage::detail::plain_string_run_vectors(p, end);
#else
  return storage::detail::plain_string_run_words(p, end);
#endif
}

}  // namespace tolvar::storage
