#pragma once
// The plain run of a JSON string: the bytes from a point in the string up to the first one that ends
// the run (a quotation mark, a reverse solidus or a control character). Whether a stored text is in
// the writer's form is asked of every message a session loads, so the run is looked for sixteen bytes
// at a time where the processor allows it (SSE2, which every x86-64 has), eight at a time elsewhere.
//
//   StringRun run = plain_string_run(p, end);
//   // [p, run.end) holds none of the three; run.end == end or *run.end is one of them.
//   if (run.has_high) ... // some byte of it is 0x80 or above: check it as UTF-8

namespace tolvar::storage {

struct StringRun {
  /// The first byte at or after the start that is a quotation mark, a reverse solidus or below 0x20;
  /// the end of the text when none is.
  const char* end;
  /// Whether a byte of 0x80 or above lies before `end`.
  bool has_high;
};

/// The plain run that starts at `p`, looking no further than `end` (and never reading past it).
[[nodiscard]] StringRun plain_string_run(const char* p, const char* end);

namespace detail {
// The ways of finding it, each the same answer: one byte at a time, eight bytes to a word, and sixteen
// to a vector where the processor has SSE2. The tests hold them against each other.
[[nodiscard]] StringRun plain_string_run_bytes(const char* p, const char* end);
[[nodiscard]] StringRun plain_string_run_words(const char* p, const char* end);
#if defined(__SSE2__)
[[nodiscard]] StringRun plain_string_run_vectors(const char* p, const char* end);
#endif
}  // namespace detail

}  // namespace tolvar::storage
