#include "storage/canonical_message.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/describe.h"
#include "base/json/number_format.h"
#include "base/text/utf8.h"
#include "records/message.h"
#include "storage/string_run.h"

namespace tolvar::storage {
namespace {

namespace json = base::json;

// Nesting allowed before the check gives up and leaves the text to the reader, which knows the exact
// limit: well below it, so that a canonical text never meets it.
constexpr int kMaxDepth = 64;

/// Whether the writer puts `name` between quotation marks as it is: no byte of it needs an escape.
constexpr bool plain(std::string_view name) {
  for (char c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}
template <std::size_t N>
constexpr bool all_plain(const std::array<std::string_view, N>& names) {
  for (std::string_view name : names)
    if (!plain(name)) return false;
  return true;
}

/// `,"name":` (or `"name":` for the first member) as the writer puts a member's key before its value.
template <std::size_t N>
struct KeyText {
  std::array<char, N + 4> bytes{};
  constexpr explicit KeyText(std::string_view name) {
    bytes[0] = ',';
    bytes[1] = '"';
    for (std::size_t i = 0; i < N; ++i)
      bytes[i + 2] = name[i];
    bytes[N + 2] = '"';
    bytes[N + 3] = ':';
  }
  constexpr std::string_view with_comma() const { return {bytes.data(), bytes.size()}; }
  constexpr std::string_view first() const { return {bytes.data() + 1, bytes.size() - 1}; }
};

/// Walks a text along the one form message_json writes, which the record's description decides: its
/// fields in declaration order, an absent optional member left out where the description says so, a
/// union's tag first, every enumeration text the description lists. Each method consumes what it
/// accepts and answers false at the first byte that differs from that form. A codec whose form the walk
/// does not know does not compile, so a new kind of member cannot slip past it.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  bool message() { return coded<json::Codec<records::Message>>() && m_p == m_end; }

 private:
  // One value as the codec C writes it. Each kind of codec has its overload below, found from the codec's
  // base template, so that a member read and written through another codec (`.as<...>()`) is walked as
  // that codec writes it; a codec of a kind without one does not compile.
  template <typename C>
  bool coded() {
    return coded(static_cast<const C*>(nullptr));
  }

  template <typename R>
  bool coded(const json::RecordCodec<R>*) {
    return open('{') && fields<R>(true) && close('}');
  }
  template <typename U>
  bool coded(const json::UnionCodec<U>*) {
    return union_value<U>();
  }
  template <typename E>
  bool coded(const json::EnumCodec<E>*) {
    static_assert(all_plain(json::EnumCodec<E>::kNames));
    for (std::string_view name : json::EnumCodec<E>::kNames)
      if (quoted(name)) return true;
    return false;
  }
  template <typename Inner>
  bool coded(const json::OptionalCodec<Inner>*) {
    return take("null") || coded<Inner>();
  }
  template <typename Inner>
  bool coded(const json::SequenceCodec<Inner>*) {
    if (!open('[')) return false;
    if (close(']')) return true;
    do {
      if (!coded<Inner>()) return false;
    } while (take(","));
    return close(']');
  }
  template <typename Int, const char* Name>
  bool coded(const json::IntegerCodec<Int, Name>*) {
    if constexpr (std::is_signed_v<Int>) {
      if (take("-")) {
        // The writer puts no sign before 0.
        if (m_p < m_end && *m_p == '0') return false;
        return unsigned_integer(static_cast<std::uint64_t>(-(std::numeric_limits<Int>::min() + 1)) + 1);
      }
    }
    return unsigned_integer(static_cast<std::uint64_t>(std::numeric_limits<Int>::max()));
  }
  bool coded(const json::Codec<bool>*) { return one_of({"true", "false"}); }
  bool coded(const json::Codec<std::string>*) { return string(); }
  bool coded(const json::Codec<double>*) { return shortest_double(); }
  bool coded(const json::Codec<json::Value>*) { return value(); }

  // The value inside an optional member that is left out when absent.
  template <typename Inner>
  bool present(const json::OptionalCodec<Inner>*) {
    // Null would read back as absent.
    return m_p < m_end && *m_p != 'n' && coded<Inner>();
  }

  // The members of the record R after its opening brace, as the writer puts them.
  template <typename R>
  bool fields(bool first) {
    static constexpr auto& kDesc = json::detail::kRecord<R>;
    bool ok = true;
    json::walk_fields(kDesc, [&](auto index, const auto&) {
      if (!ok) return;
      static constexpr const auto& kField = std::get<decltype(index)::value>(kDesc.fields);
      using Field = std::remove_cvref_t<decltype(kField)>;
      static_assert(plain(kField.name));
      static constexpr KeyText<kField.name.size()> kKey(kField.name);
      const bool has_key = take(first ? kKey.first() : kKey.with_comma());
      if constexpr (kField.when_absent == json::WhenAbsent::Omit) {
        if (!has_key) return;
        ok = present(static_cast<const typename Field::codec*>(nullptr));
      } else {
        ok = has_key && coded<typename Field::codec>();
      }
      first = false;
    });
    return ok;
  }

  // A tagged union: the tag first, then the members of the alternative it names.
  template <typename U>
  bool union_value() {
    using Codec = json::UnionCodec<U>;
    static_assert(plain(Codec::kDesc.tag) && all_plain(Codec::kDesc.names));
    static constexpr KeyText<Codec::kDesc.tag.size()> kTag(Codec::kDesc.tag);
    if (!open('{') || !take(kTag.first())) return false;
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((quoted(Codec::kDesc.names[I])
            ? (ok = fields<std::variant_alternative_t<I, typename Codec::Variant>>(false), true)
            : false) ||
       ...);
    }
    (std::make_index_sequence<Codec::N>{});
    return ok && close('}');
  }

  // Consumes `name` in quotation marks (the names of enumerations and tags need no escapes).
  bool quoted(std::string_view name) {
    const std::size_t size = name.size() + 2;
    if (static_cast<std::size_t>(m_end - m_p) < size || m_p[0] != '"' || m_p[size - 1] != '"' ||
        std::memcmp(m_p + 1, name.data(), name.size()) != 0)
      return false;
    m_p += size;
    return true;
  }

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
