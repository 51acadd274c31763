#include "records/fallback_error_text.h"

#include <fmt/format.h>

namespace tolvar::records {
namespace {

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string no_capable_model_debug(std::string_view requirements) {
  return fmt::format("NoCapableModel {{ requirements: {} }}", quoted_debug(requirements));
}

}  // namespace tolvar::records
