#include "storage/canonical_message.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/json/number_format.h"
#include "base/text/utf8.h"
#include "storage/string_run.h"

namespace tolvar::storage {
namespace {

// Nesting allowed before the check gives up and leaves the text to the reader, which knows the exact
// limit: well below it, so that a canonical text never meets it.
constexpr int kMaxDepth = 64;

/// Walks a text along the one form message_json writes. Each method consumes what it accepts and
/// answers false at the first byte that differs from that form.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  bool message() {
    if (!open('{') || !take("\"id\":") || !string() || !take(",\"role\":") ||
        !one_of({"\"system\"", "\"user\"", "\"assistant\"", "\"tool\""}) || !take(",\"parts\":") || !parts())
      return false;
    if (take(",\"model_requested\":") && !string()) return false;
    if (take(",\"model_actual\":") && !string()) return false;
    if (take(",\"provider\":") &&
        !one_of({"\"openrouter\"", "\"openai\"", "\"anthropic\"", "\"gemini\"", "\"ollama\""}))
      return false;
    if (take(",\"fallback_reason\":") && !string()) return false;
    if (take(",\"usage\":") && !usage()) return false;
    return close('}') && m_p == m_end;
  }

 private:
  // Consumes `literal` when the text continues with it.
  bool take(std::string_view literal) {
    if (static_cast<std::size_t>(m_end - m_p) < literal.size() ||
        std::memcmp(m_p, literal.data(), literal.size()) != 0)
      return false;
    m_p += literal.size();
    return true;
  }
  bool one_of(std::initializer_list<std::string_view> literals) {
    for (std::string_view literal : literals)
      if (take(literal)) return true;
    return false;
  }
  bool open(char bracket) {
    if (m_depth == kMaxDepth || !take(std::string_view(&bracket, 1))) return false;
    ++m_depth;
    return true;
  }
  bool close(char bracket) {
    if (!take(std::string_view(&bracket, 1))) return false;
    --m_depth;
    return true;
  }

  bool parts() {
    if (!open('[')) return false;
    if (close(']')) return true;
    do {
      if (!part()) return false;
    } while (take(","));
    return close(']');
  }

  bool part() {
    if (!open('{') || !take("\"type\":")) return false;
    if (take("\"text\"")) {
      if (!take(",\"text\":") || !string()) return false;
    } else if (take("\"image\"")) {
      if (!take(",\"mime\":") || !string() || !take(",\"data_b64\":") || !string()) return false;
      if (take(",\"width\":") && !unsigned_integer(std::numeric_limits<std::uint32_t>::max())) return false;
      if (take(",\"height\":") && !unsigned_integer(std::numeric_limits<std::uint32_t>::max())) return false;
    } else if (take("\"tool_call\"")) {
      if (!take(",\"id\":") || !string() || !take(",\"name\":") || !string() || !take(",\"args\":") ||
          !value())
        return false;
      // An absent value is left out; null would read back as absent.
      if (take(",\"provider_meta\":") && (m_p == m_end || *m_p == 'n' || !value())) return false;
    } else if (take("\"tool_result\"")) {
      if (!take(",\"call_id\":") || !string() || !take(",\"name\":") || !string() || !take(",\"parts\":") ||
          !parts() || !take(",\"is_error\":") || !one_of({"true", "false"}))
        return false;
    } else {
      return false;
    }
    return close('}');
  }

  bool usage() {
    constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
    if (!open('{')) return false;
    for (std::string_view key :
         {"\"input_tokens\":", ",\"cached_input_tokens\":", ",\"cache_write_5m_tokens\":",
          ",\"cache_write_1h_tokens\":", ",\"output_tokens\":", ",\"reasoning_tokens\":"})
      if (!take(key) || !unsigned_integer(kU64)) return false;
    if (!take(",\"image_count\":") || !unsigned_integer(std::numeric_limits<std::uint32_t>::max()))
      return false;
    if (!take(",\"cost_usd\":") || !(take("null") || shortest_double())) return false;
    if (!take(",\"cost_source\":") ||
        !one_of({"\"provider_reported\"", "\"computed\"", "\"estimated\"", "\"free\"", "\"unknown\""}))
      return false;
    return close('}');
  }

  // A free value: objects with their keys in ascending byte order, each once.
  bool value() {
    if (m_p == m_end) return false;
    switch (*m_p) {
      case 'n':
        return take("null");
      case 't':
        return take("true");
      case 'f':
        return take("false");
      case '"':
        return string();
      case '[':
        if (!open('[')) return false;
        if (close(']')) return true;
        do {
          if (!value()) return false;
        } while (take(","));
        return close(']');
      case '{': {
        if (!open('{')) return false;
        if (close('}')) return true;
        std::string previous;
        std::string key;
        bool first = true;
        do {
          key.clear();
          if (!string(&key) || !take(":")) return false;
          if (!first && !(previous < key)) return false;
          first = false;
          std::swap(previous, key);
          if (!value()) return false;
        } while (take(","));
        return close('}');
      }
      default:
        return number();
    }
  }

  // The extent of a number token.
  std::string_view number_token() const {
    auto in_number = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    const char* p = m_p;
    while (p < m_end && in_number(*p))
      ++p;
    return {m_p, static_cast<std::size_t>(p - m_p)};
  }

  // An integer literal keeps its digits (when it fits 64 bits, unsigned or, when negative, signed);
  // any other number is a double in its shortest form.
  bool number() {
    const std::string_view token = number_token();
    if (token.find_first_of(".eE") != std::string_view::npos) return shortest_double();
    if (token.starts_with('-')) {
      ++m_p;
      // -0 reads as the integer 0, written without its sign.
      if (m_p < m_end && *m_p == '0') return false;
      return unsigned_integer(std::uint64_t{1} << 63);
    }
    return unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  }

  bool unsigned_integer(std::uint64_t max) {
    const char* start = m_p;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(m_p, m_end, value);
    if (error != std::errc() || end == start || value > max) return false;
    // No leading zero (from_chars takes them), no sign.
    if (*start == '0' && end - start > 1) return false;
    m_p = end;
    return true;
  }

  bool shortest_double() {
    const std::string_view token = number_token();
    double value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) return false;
    m_scratch.clear();
    base::json::append_double(m_scratch, value);
    if (m_scratch != token) return false;
    m_p += token.size();
    return true;
  }

  // A string as the writer escapes it: only the quotation mark, the reverse solidus and the control
  // characters, these with their short escapes where there is one and \u00xx otherwise; everything
  // else as it is, in valid UTF-8. With `unescaped`, its content is appended there (for key order).
  bool string(std::string* unescaped = nullptr) {
    if (!take("\"")) return false;
    const char* run = m_p;
    auto keep_run = [&] {
      if (unescaped) unescaped->append(run, m_p);
    };
    for (;;) {
      // A run ends at one of the ASCII bytes that no UTF-8 sequence holds, so each run is valid UTF-8
      // exactly when the whole string's plain text is.
      const StringRun plain = plain_string_run(m_p, m_end);
      if (plain.has_high &&
          !base::text::is_valid_utf8(std::string_view(m_p, static_cast<std::size_t>(plain.end - m_p))))
        return false;
      m_p = plain.end;
      if (m_p == m_end) return false;
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        keep_run();
        ++m_p;
        return true;
      }
      if (c < 0x20) return false;
      keep_run();
      if (m_end - m_p < 2) return false;
      char decoded = 0;
      switch (m_p[1]) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 'u': {
          if (m_end - m_p < 6 || m_p[2] != '0' || m_p[3] != '0' || (m_p[4] != '0' && m_p[4] != '1'))
            return false;
          const char low = m_p[5];
          const int digit = low >= '0' && low <= '9'   ? low - '0'
                            : low >= 'a' && low <= 'f' ? low - 'a' + 10
                                                       : -1;
          if (digit < 0) return false;
          decoded = static_cast<char>((m_p[4] - '0') * 16 + digit);
          // The characters with a short escape never take this one.
          if (decoded == '\b' || decoded == '\t' || decoded == '\n' || decoded == '\f' || decoded == '\r')
            return false;
          m_p += 4;
          break;
        }
        default:
          return false;
      }
      m_p += 2;
      if (unescaped) unescaped->push_back(decoded);
      run = m_p;
    }
  }

  const char* m_p;
  const char* m_end;
  int m_depth = 0;
  std::string m_scratch;
};

}  // namespace

bool is_canonical_message_json(std::string_view text) {
  return CanonicalScanner(text).message();
}

}  // namespace tolvar::storage
