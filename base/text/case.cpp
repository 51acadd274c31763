#include "base/text/case.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

namespace tolvar::base::text {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// icu::CaseMap::utf8ToLower or utf8ToUpper.
using IcuCaseMapping = void (*)(const char*, std::uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*,
                                UErrorCode&);

std::string map_case(std::string_view text, IcuCaseMapping icu_mapping,
                     std::string (*ascii_mapping)(std::string_view)) {
  // The root locale's mappings agree with the ASCII ones on ASCII text; skip ICU for it.
  if (is_ascii(text)) return ascii_mapping(text);
  // ICU takes 32-bit lengths. Texts of 2 GiB do not occur here; should one, ASCII letters still change.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return ascii_mapping(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian rules, whatever the process's default locale is.
  icu_mapping("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
              status);
  // ICU fails only when it cannot allocate; map what can be then.
  if (U_FAILURE(status)) return ascii_mapping(text);
  return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToLower, [](std::string_view t) { return to_lower_ascii(t); });
}

std::string to_upper_unicode(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToUpper, &to_upper_ascii);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = to_lower_ascii(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace tolvar::base::text
