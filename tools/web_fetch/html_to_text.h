#pragma once
// HTML to readable text for web_fetch: a fixed chain of replacements, not an HTML parser. It keeps no
// structure (no links, lists or tables) and never fails.
//
//   html_to_text("<p>Fish &amp; chips</p><script>x()</script><p>Two</p>")  ->  "Fish & chips\nTwo"
//
// The steps, in order (each pattern in PCRE2 syntax, every match replaced, leftmost first):
//  1. "(?is)<(script|style|noscript|head|svg|template)\b.*?</(script|style|noscript|head|svg|template)\s*>"
//     is removed: such an element with its content, up to the nearest closing tag of any of the six;
//  2. "(?i)<(br|/p|/div|/li|/h[1-6]|/tr|/section|/article)\b[^>]*>" becomes a line feed;
//  3. "(?s)<[^>]*>" is removed;
//  4. "&nbsp;", "&lt;", "&gt;", "&quot;", "&#39;" and "&amp;" become " ", "<", ">", '"', "'" and "&", one
//     entity after the other in this order (so "&amp;lt;" ends as "&lt;");
//  5. every line is trimmed of Unicode white space (White_Space, so "\r" and U+00A0 too);
//  6. "\n[ \t\r\n]*\n" becomes "\n\n": at most one empty line between two lines of text;
//  7. the whole text is trimmed.
// Steps 1 to 3 run as scanners with the patterns' exact results (a tag that is never closed would make
// the patterns try every later position, quadratic on a hostile page); step 6 runs the pattern. "\b"
// and "\s" are Unicode's as PCRE2 has them; "(?i)" folds the way Unicode's simple case folding does,
// so "ſ" (U+017F) stands for "s". The time is linear in the length of the text.

#include <string>
#include <string_view>

namespace tolvar::tools::web_fetch {

/// The readable text of `html`. Bytes that are not UTF-8 are read as U+FFFD first. Thread-safe.
[[nodiscard]] std::string html_to_text(std::string_view html);

}  // namespace tolvar::tools::web_fetch
