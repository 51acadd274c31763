#pragma once
// The lines of a text that a pattern matches, as fs_search reports them.
//
// A line ends at each "\n"; the "\n" and one "\r" right before it are not part of the line; text after
// the last "\n" is a last line when it is not empty. The pattern is tried on each line alone (so "^" and
// "$" are the line's start and end), in PCRE2's Unicode mode.
//
// Trying every line costs one engine call per line. Where it gives the same answer, the search instead
// runs over the whole text in multi-line mode to find the next line worth trying, then tries that line
// alone; lines the whole-text search passes over cannot match. That holds when every match within a line
// is also a match within the whole text, which whole_text_search_is_exact() checks for the pattern: it
// refuses constructs whose outcome depends on what lies beyond the line (look-around, \A, \z, \Z, \G,
// atomic groups and possessive quantifiers, backtracking verbs, conditionals, recursion, turning
// multi-line mode off, extended mode). A refused pattern is tried line by line.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/regex/regex.h"

namespace tolvar::tools::fs {

/// True when searching the whole text for `pattern` in multi-line mode finds, for every line that the
/// pattern matches alone, a match that starts at or before that line's end. Conservative: a construct it
/// does not know makes it false.
[[nodiscard]] bool whole_text_search_is_exact(std::string_view pattern);

enum class WholeTextSearch { Allowed, Never };

class LineMatcher {
 public:
  /// Compiles `pattern` with `options`; fails as base::regex::Regex::compile does. With
  /// WholeTextSearch::Never every line is tried alone (for tests that compare both ways).
  [[nodiscard]] static std::expected<LineMatcher, base::regex::RegexError> compile(
      std::string_view pattern, const base::regex::RegexOptions& options,
      WholeTextSearch whole = WholeTextSearch::Allowed);

  /// Calls `on_match(number, line)` for each line of `text` that the pattern matches, in order, lines
  /// numbered from 1, the line without its terminator; stops when `on_match` returns false. A line whose
  /// search gives up at the engine's limits counts as not matching. `text` should be valid UTF-8.
  ///
  /// Also stops once `stop` has stopped, returning false then (true otherwise): the token is looked at
  /// between lines and within the search of a long line or of the whole text (Regex::find), so a pattern
  /// that backtracks heavily over a large file ends soon after.
  bool for_each_match(std::string_view text,
                      const std::function<bool(std::uint64_t, std::string_view)>& on_match,
                      const std::stop_token& stop = {}) const;

  /// Whether the whole-text search is in use for this pattern.
  [[nodiscard]] bool searches_whole_text() const { return m_whole.has_value(); }

 private:
  explicit LineMatcher(base::regex::Regex line) : m_line(std::move(line)) {}

  bool line_matches(std::string_view line, const std::stop_token& stop) const;
  bool each_line_from(std::string_view text, std::size_t position, std::uint64_t number, bool strip_cr,
                      const std::function<bool(std::uint64_t, std::string_view)>& on_match,
                      const std::stop_token& stop) const;

  base::regex::Regex m_line;
  std::optional<base::regex::Regex> m_whole;
};

}  // namespace tolvar::tools::fs
