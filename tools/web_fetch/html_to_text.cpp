#include "tools/web_fetch/html_to_text.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <optional>

#include "base/regex/regex.h"
#include "base/text/case.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace tolvar::tools::web_fetch {
namespace {

namespace regex = base::regex;

constexpr std::size_t npos = std::string_view::npos;

// The patterns whose work the scanners below do, and the two classes they ask PCRE2 about.
struct Patterns {
  regex::Regex blank_lines;  // step 6
  regex::Regex word_character;
  regex::Regex space_character;
};

regex::Regex compiled(std::string_view pattern) {
  auto compiled = regex::Regex::compile(pattern);
  assert(compiled && "a fixed pattern compiles");
  return std::move(*compiled);
}

const Patterns& patterns() {
  static const Patterns kPatterns{
      .blank_lines = compiled("\n[ \t\r\n]*\n"),
      .word_character = compiled("^\\w"),
      .space_character = compiled("^\\s"),
  };
  return kPatterns;
}

// The length of the UTF-8 character that starts at `at` (the text is well-formed).
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// Whether PCRE2's class matches the character at `at`; ASCII is answered without the engine.
bool class_matches(const regex::Regex& pattern, std::string_view text, std::size_t at) {
  auto found = pattern.is_match(text.substr(at, character_length(text, at)));
  return found && *found;
}

// "\w" in Unicode mode: letters, numbers and "_".
bool is_word_character_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return class_matches(patterns().word_character, text, at);
}

// "\s" in Unicode mode.
bool is_space_character_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return class_matches(patterns().space_character, text, at);
}

// Where `name` (ASCII lower case) ends when it stands at `at`, letters matched without case; npos when it
// does not. Unicode's simple case folding maps one character outside ASCII onto a letter of these names:
// U+017F LATIN SMALL LETTER LONG S folds to "s" (the other one, U+212A KELVIN SIGN, to "k", which no
// name holds).
std::size_t name_end(std::string_view text, std::size_t at, std::string_view name) {
  for (char letter : name) {
    if (at < text.size() && base::text::to_lower_ascii(text[at]) == letter) {
      ++at;
    } else if (letter == 's' && text.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else {
      return npos;
    }
  }
  return at;
}

constexpr std::array<std::string_view, 6> kHiddenElements = {"script", "style", "noscript",
                                                             "head",   "svg",   "template"};
// "/h" stands for "/h[1-6]".
constexpr std::array<std::string_view, 8> kLineBreakTags = {"br", "/p",  "/div",     "/li",
                                                            "/h", "/tr", "/section", "/article"};

// The end of one of `names` followed by a word boundary, at `at`; npos when none stands there. No name
// of either list begins another, so at most one can match.
template <std::size_t N>
std::size_t name_with_boundary_end(std::string_view text, std::size_t at,
                                   const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    std::size_t end = name_end(text, at, name);
    if (end == npos) continue;
    if (name == "/h") {
      if (end >= text.size() || text[end] < '1' || text[end] > '6') return npos;
      ++end;
    }
    // The name ends in a word character, so the boundary needs a non-word character (or the end) next.
    return is_word_character_at(text, end) ? npos : end;
  }
  return npos;
}

// The end of "</" name "\s*>" at `at`, for a closing tag of a hidden element; npos when none stands there.
std::size_t hidden_closing_tag_end(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "</") return npos;
  for (std::string_view name : kHiddenElements) {
    std::size_t end = name_end(text, at + 2, name);
    if (end == npos) continue;
    while (end < text.size() && is_space_character_at(text, end))
      end += character_length(text, end);
    return end < text.size() && text[end] == '>' ? end + 1 : npos;
  }
  return npos;
}

// Step 1. The match that starts at an opening tag ends at the first closing tag after it. Once an
// opening tag finds no closing tag after it, no later one can, and the step is over.
std::string remove_hidden_elements(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != npos; at = text.find('<', at + 1)) {
    const std::size_t open_end = name_with_boundary_end(text, at + 1, kHiddenElements);
    if (open_end == npos) continue;
    std::size_t close_end = npos;
    for (std::size_t close = text.find("</", open_end); close != npos; close = text.find("</", close + 1)) {
      close_end = hidden_closing_tag_end(text, close);
      if (close_end != npos) break;
    }
    if (close_end == npos) break;
    out.append(text.substr(copied, at - copied));
    copied = close_end;
    at = close_end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

// Steps 2 and 3: every tag that `is_tag` accepts at a "<", up to the next ">", becomes `replacement`.
// Once no ">" follows, no later tag can end, and the step is over.
template <typename IsTag>
std::string replace_tags(std::string_view text, IsTag is_tag, std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != npos; at = text.find('<', at + 1)) {
    const std::optional<std::size_t> name_end = is_tag(at);
    if (!name_end) continue;
    const std::size_t close = text.find('>', *name_end);
    if (close == npos) break;
    out.append(text.substr(copied, at - copied)).append(replacement);
    copied = close + 1;
    at = close;
  }
  out.append(text.substr(copied));
  return out;
}

std::string replace_line_break_tags(std::string_view text) {
  return replace_tags(
      text,
      [&](std::size_t at) -> std::optional<std::size_t> {
        const std::size_t end = name_with_boundary_end(text, at + 1, kLineBreakTags);
        if (end == npos) return std::nullopt;
        return end;
      },
      "\n");
}

std::string remove_tags(std::string_view text) {
  return replace_tags(
      text, [](std::size_t at) -> std::optional<std::size_t> { return at + 1; }, "");
}

std::string replace_literal(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(from); at != npos; at = text.find(from, copied)) {
    out.append(text.substr(copied, at - copied)).append(to);
    copied = at + from.size();
  }
  out.append(text.substr(copied));
  return out;
}

std::string replace_entities(std::string text) {
  static constexpr std::array<std::array<std::string_view, 2>, 6> kEntities = {{
      {"&nbsp;", " "},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&amp;", "&"},
  }};
  for (const auto& [entity, character] : kEntities)
    text = replace_literal(text, entity, character);
  return text;
}

std::string trim_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t end = text.find('\n');
    out.append(base::text::trim_white_space(text.substr(0, end)));
    if (end == npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // The scanners read characters; a lossy decode first makes every byte part of one.
  std::string decoded;
  if (!base::text::is_valid_utf8(html)) {
    decoded = base::text::decode_utf8_lossy(html);
    html = decoded;
  }
  std::string text = remove_hidden_elements(html);
  text = replace_line_break_tags(text);
  text = remove_tags(text);
  text = replace_entities(std::move(text));
  text = trim_lines(text);
  // After the trimming every line feed is followed by another, by text or by nothing, so the search
  // cannot reach a limit; should it all the same, the empty lines stay as they are.
  if (auto collapsed = regex::replace_all(patterns().blank_lines, text, "\n\n")) text = std::move(*collapsed);
  return std::string(base::text::trim_white_space(text));
}

}  // namespace tolvar::tools::web_fetch
