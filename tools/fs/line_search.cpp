#include "tools/fs/line_search.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

namespace tolvar::tools::fs {
namespace {

using base::regex::Regex;
using base::regex::RegexError;
using base::regex::RegexOptions;

constexpr std::size_t kNone = std::string_view::npos;

// The index of the "]" that ends the character class opened at `open`, or kNone.
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a "]" first in the class is a member
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        if (end == kNone) return kNone;
        i = end + 2;
        continue;
      }
      i += 2;
      continue;
    }
    if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      // A POSIX class such as [:alpha:] when its terminator comes before any "]".
      const char terminator[] = {p[i + 1], ']', '\0'};
      const std::size_t end = p.find(terminator, i + 2);
      if (end != kNone && p.find(']', i + 2) == end + 1) {
        i = end + 2;
        continue;
      }
    }
    if (c == ']') return i;
    ++i;
  }
  return kNone;
}

// After "(?": the group forms whose meaning stays within the text they match. Returns the index just past
// what was checked, or kNone when the form is refused. A comment "(?#...)" is skipped whole.
std::size_t checked_group_start(std::string_view p, std::size_t i) {
  if (i >= p.size()) return kNone;
  const char c = p[i];
  if (c == ':' || c == '|' || c == '\'') return i + 1;  // plain, branch-reset, named ('name')
  if (c == '#') {
    const std::size_t end = p.find(')', i);
    return end == kNone ? kNone : end + 1;
  }
  if (c == '<') {  // named group, but not the look-behinds (?<= and (?<!
    if (i + 1 < p.size() && (std::isalpha(static_cast<unsigned char>(p[i + 1])) || p[i + 1] == '_'))
      return i + 1;
    return kNone;
  }
  if (c == 'P') {  // (?P<name> and the back reference (?P=name), not the call (?P>name)
    if (i + 1 < p.size() && (p[i + 1] == '<' || p[i + 1] == '=')) return i + 2;
    return kNone;
  }
  // Option settings: only options that cannot make a line's match depend on other lines. "m" and "^"
  // could turn multi-line mode off; "x" makes "#" start comments, which this scan does not follow.
  std::size_t j = i;
  while (j < p.size() && std::strchr("isnUJ-", p[j]) != nullptr && p[j] != '\0')
    ++j;
  if (j < p.size() && (p[j] == ')' || p[j] == ':')) return j + 1;
  return kNone;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// {n}, {n,}, {n,m}, and {,m}, which newer PCRE2 versions read as a quantifier too.
bool is_quantifier_body(std::string_view body) {
  const std::size_t comma = body.find(',');
  const std::string_view low = body.substr(0, comma);
  if (comma == kNone) return !low.empty() && all_digits(low);
  const std::string_view high = body.substr(comma + 1);
  return (!low.empty() || !high.empty()) && all_digits(low) && all_digits(high);
}

// `text` with every "\r" that directly precedes a "\n" removed; line numbers stay as they were.
std::string without_cr_before_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool whole_text_search_is_exact(std::string_view p) {
  bool after_quantifier = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char e = p[i + 1];
      if (e == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        if (end == kNone) return true;  // the rest is literal
        i = end + 2;
      } else if (e == 'A' || e == 'z' || e == 'Z' || e == 'G') {
        return false;
      } else if (e == 'g' && i + 2 < p.size() && (p[i + 2] == '<' || p[i + 2] == '\'')) {
        return false;  // a subroutine call
      } else {
        i += 2;
      }
      after_quantifier = false;
      continue;
    }
    if (c == '[') {
      const std::size_t end = class_end(p, i);
      if (end == kNone) return false;
      i = end + 1;
      after_quantifier = false;
      continue;
    }
    if (c == '(') {
      if (i + 1 < p.size() && p[i + 1] == '*') return false;  // verbs and start-of-pattern options
      if (i + 1 < p.size() && p[i + 1] == '?') {
        i = checked_group_start(p, i + 2);
        if (i == kNone) return false;
      } else {
        ++i;
      }
      after_quantifier = false;
      continue;
    }
    if (c == '*' || c == '+' || c == '?') {
      if (after_quantifier && c == '+') return false;  // possessive
      // A "?" after a quantifier makes it lazy and ends it.
      after_quantifier = !(after_quantifier && c == '?');
      ++i;
      continue;
    }
    if (c == '{') {
      const std::size_t end = p.find('}', i);
      if (end != kNone && is_quantifier_body(p.substr(i + 1, end - i - 1))) {
        i = end + 1;
        after_quantifier = true;
        continue;
      }
    }
    after_quantifier = false;
    ++i;
  }
  return true;
}

std::expected<LineMatcher, RegexError> LineMatcher::compile(std::string_view pattern,
                                                            const RegexOptions& options,
                                                            WholeTextSearch whole) {
  auto line = Regex::compile(pattern, options);
  if (!line) return std::unexpected(std::move(line).error());
  LineMatcher matcher(std::move(*line));
  if (whole == WholeTextSearch::Allowed && whole_text_search_is_exact(pattern)) {
    // Only an optimisation: a pattern that does not compile this way is tried line by line.
    auto multi_line = Regex::compile("(?m)" + std::string(pattern), options);
    if (multi_line) matcher.m_whole = std::move(*multi_line);
  }
  return matcher;
}

bool LineMatcher::line_matches(std::string_view line, const std::stop_token& stop) const {
  auto matched = m_line.is_match(line, stop);
  return matched && *matched;
}

bool LineMatcher::each_line_from(std::string_view text, std::size_t position, std::uint64_t number,
                                 bool strip_cr,
                                 const std::function<bool(std::uint64_t, std::string_view)>& on_match,
                                 const std::stop_token& stop) const {
  while (position < text.size()) {
    if (stop.stop_requested()) return false;
    const char* found =
        static_cast<const char*>(std::memchr(text.data() + position, '\n', text.size() - position));
    const std::size_t end = found ? static_cast<std::size_t>(found - text.data()) : text.size();
    std::string_view line = text.substr(position, end - position);
    if (found && strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_matches(line, stop) && !on_match(number, line)) return true;
    position = end + 1;
    ++number;
  }
  // A search stopped within the last line counts as stopped too.
  return !stop.stop_requested();
}

bool LineMatcher::for_each_match(std::string_view text,
                                 const std::function<bool(std::uint64_t, std::string_view)>& on_match,
                                 const std::stop_token& stop) const {
  if (!m_whole) return each_line_from(text, 0, 1, /*strip_cr=*/true, on_match, stop);
  std::string stripped;
  if (std::memchr(text.data(), '\r', text.size()) != nullptr) {
    stripped = without_cr_before_lf(text);
    text = stripped;
  }
  std::size_t position = 0;  // always the start of a line
  std::uint64_t number = 1;  // that line's number
  while (position < text.size()) {
    auto found = m_whole->find(text, position, stop);
    if (!found && found.error().kind == base::regex::RegexError::Kind::Stopped) return false;
    if (!found) {
      // The whole-text search gave up at the engine's limits; the lines left are tried one by one.
      return each_line_from(text, position, number, /*strip_cr=*/false, on_match, stop);
    }
    if (!*found) return true;
    const std::size_t start = (*found)->begin;
    // A match at the very end after a final "\n" lies in no line.
    if (start >= text.size() && text.back() == '\n') return true;
    const std::size_t search_from = std::min(start, text.size());
    const void* previous =
        search_from > position ? ::memrchr(text.data() + position, '\n', search_from - position) : nullptr;
    const std::size_t line_start =
        previous ? static_cast<std::size_t>(static_cast<const char*>(previous) - text.data()) + 1 : position;
    number +=
        static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(position),
                                              text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    const char* next =
        static_cast<const char*>(std::memchr(text.data() + line_start, '\n', text.size() - line_start));
    const std::size_t line_end = next ? static_cast<std::size_t>(next - text.data()) : text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    if (line_matches(line, stop) && !on_match(number, line)) return true;
    if (stop.stop_requested()) return false;
    if (!next) return true;
    position = line_end + 1;
    ++number;
  }
  return true;
}

}  // namespace tolvar::tools::fs
