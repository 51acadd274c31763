#pragma once
// Codecs: how each kind of value is written and read, in both ways of reading.
//
// A codec for a type T offers
//   static constexpr std::string_view expected;        // "a string", "u32", "struct AppSettings", ...
//   static void write(Writer&, const T&);
//   static std::expected<T, Error> read(TextReader&);  // stored text, positioned errors
//   static std::expected<T, Error> read(const Value&); // a parsed command argument, no positions
//
// Codec<T> is found for scalars, std::string, std::optional, std::vector, std::map, free values, and
// for every type described to this layer (records, enumerations and tagged unions; see describe.h).

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/error.h"
#include "base/json/text_reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace tolvar::base::json {

template <typename T, typename = void>
struct Codec;

/// "What was found" for a parsed value: null, boolean `x`, integer `n`, floating point `x`, string "s",
/// sequence, map.
std::string found_value(const Value& value);

/// The number held by a parsed value, or nullopt when it holds no number.
std::optional<Number> number_of(const Value& value);

// --- Scalars ----------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static void write(Writer& w, bool v) { w.boolean(v); }
  static std::expected<bool, Error> read(TextReader& r) { return r.read_bool(expected); }
  static std::expected<bool, Error> read(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(found_value(v), expected));
    return v.get<bool>();
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static std::expected<std::string, Error> read(TextReader& r) { return r.read_string(expected); }
  static std::expected<std::string, Error> read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(found_value(v), expected));
    return v.get<std::string>();
  }
};

inline constexpr char kU8Name[] = "u8";
inline constexpr char kU16Name[] = "u16";
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
inline constexpr char kUsizeName[] = "usize";
inline constexpr char kI32Name[] = "i32";
inline constexpr char kI64Name[] = "i64";

/// Integers: only numbers without fraction or exponent, within the type's range. `Name` is the type
/// name that errors show ("u32", "usize", ...).
template <typename Int, const char* Name>
struct IntegerCodec {
  static constexpr std::string_view expected = Name;
  static void write(Writer& w, Int v) {
    if constexpr (std::is_signed_v<Int>)
      w.signed_integer(v);
    else
      w.unsigned_integer(v);
  }
  static std::expected<Int, Error> from_number(const Number& n) {
    constexpr auto max = std::numeric_limits<Int>::max();
    constexpr auto min = std::numeric_limits<Int>::min();
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(n.found(), expected));
        return static_cast<Int>(n.u);
      case Number::Kind::Signed:
        if constexpr (std::is_unsigned_v<Int>) {
          // Only -0 is a signed integer that is not negative.
          if (n.i < 0) return std::unexpected(invalid_value(n.found(), expected));
          return static_cast<Int>(n.i);
        } else {
          if (n.i < static_cast<std::int64_t>(min) || n.i > static_cast<std::int64_t>(max))
            return std::unexpected(invalid_value(n.found(), expected));
          return static_cast<Int>(n.i);
        }
      case Number::Kind::Float:
        break;
    }
    return std::unexpected(invalid_type(n.found(), expected));
  }
  static std::expected<Int, Error> read(TextReader& r) {
    auto n = r.read_number(expected);
    if (!n) return std::unexpected(n.error());
    auto v = from_number(*n);
    if (!v) return std::unexpected(r.fix_position(v.error()));
    return v;
  }
  static std::expected<Int, Error> read(const Value& v) {
    auto n = number_of(v);
    if (!n) return std::unexpected(invalid_type(found_value(v), expected));
    return from_number(*n);
  }
};

template <>
struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t, kU8Name> {};
template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t, kU16Name> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, kU32Name> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, kU64Name> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t, kI32Name> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t, kI64Name> {};
/// A machine-word unsigned integer (64 bits) whose errors call it "usize"; select it per field with
/// `.as<UsizeCodec>()`.
using UsizeCodec = IntegerCodec<std::uint64_t, kUsizeName>;

/// Doubles: any number (integers are converted); written in the shortest form, not finite as null.
template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static void write(Writer& w, double v) { w.number(v); }
  static double from_number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::Unsigned:
        return static_cast<double>(n.u);
      case Number::Kind::Signed:
        return static_cast<double>(n.i);
      case Number::Kind::Float:
        return n.f;
    }
    return 0;
  }
  static std::expected<double, Error> read(TextReader& r) {
    auto n = r.read_number(expected);
    if (!n) return std::unexpected(n.error());
    return from_number(*n);
  }
  static std::expected<double, Error> read(const Value& v) {
    auto n = number_of(v);
    if (!n) return std::unexpected(invalid_type(found_value(v), expected));
    return from_number(*n);
  }
};

/// Free values: anything reads; written with object keys in ascending byte order.
template <>
struct Codec<Value> {
  static constexpr std::string_view expected = "any valid JSON value";
  static void write(Writer& w, const Value& v) { w.value(v); }
  static std::expected<Value, Error> read(TextReader& r) { return r.read_value(); }
  static std::expected<Value, Error> read(const Value& v) { return v; }
};

// --- Containers -------------------------------------------------------------------------------

/// An optional value: null (or, in a record, a missing key) is absent.
template <typename Inner>
struct OptionalCodec {
  using T = std::remove_cvref_t<decltype(*Inner::read(std::declval<const Value&>()))>;
  static constexpr std::string_view expected = Inner::expected;
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Inner::write(w, *v);
    else
      w.null();
  }
  static std::expected<std::optional<T>, Error> read(TextReader& r) {
    auto is_null = r.read_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) return std::optional<T>();
    auto v = Inner::read(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static std::expected<std::optional<T>, Error> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Inner::read(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};
template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};

/// A list: a JSON array, read element by element; the first failure ends the read.
template <typename Inner>
struct SequenceCodec {
  using T = std::remove_cvref_t<decltype(*Inner::read(std::declval<const Value&>()))>;
  static constexpr std::string_view expected = "a sequence";
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& element : v)
      Inner::write(w, element);
    w.end_array();
  }
  static std::expected<std::vector<T>, Error> read(TextReader& r) {
    return r.read_container<std::vector<T>>(expected, nullptr,
                                            [](TextReader& r) -> std::expected<std::vector<T>, Error> {
                                              std::vector<T> out;
                                              bool first = true;
                                              while (true) {
                                                auto has = r.next_element(first);
                                                if (!has) return std::unexpected(has.error());
                                                if (!*has) return out;
                                                auto element = Inner::read(r);
                                                if (!element) return std::unexpected(element.error());
                                                out.push_back(std::move(*element));
                                              }
                                            });
  }
  static std::expected<std::vector<T>, Error> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(found_value(v), expected));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Value& element : v) {
      auto read = Inner::read(element);
      if (!read) return std::unexpected(read.error());
      out.push_back(std::move(*read));
    }
    return out;
  }
};
template <typename T>
struct Codec<std::vector<T>> : SequenceCodec<Codec<T>> {};

/// How the keys of a map are read and written.
template <typename K, typename = void>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
  static std::string_view text(const std::string& key) { return key; }
  static std::expected<std::string, Error> from_text(std::string key) { return key; }
};

/// An ordered map: a JSON object. Keys are written in the map's order (byte order for text keys,
/// declaration order for enumeration keys). A key repeated in stored text replaces the earlier entry.
template <typename K, typename Inner>
struct MapCodec {
  using V = std::remove_cvref_t<decltype(*Inner::read(std::declval<const Value&>()))>;
  using M = std::map<K, V>;
  static constexpr std::string_view expected = "a map";
  static void write(Writer& w, const M& m) {
    w.begin_object();
    for (const auto& [key, value] : m) {
      w.key(KeyCodec<K>::text(key));
      Inner::write(w, value);
    }
    w.end_object();
  }
  static std::expected<M, Error> read(TextReader& r) {
    return r.read_container<M>(
        expected,
        [](TextReader& r) -> std::expected<M, Error> {
          M out;
          bool first = true;
          while (true) {
            auto text = r.next_key(first);
            if (!text) return std::unexpected(text.error());
            if (!*text) return out;
            auto key = KeyCodec<K>::from_text(std::move(**text));
            if (!key) return std::unexpected(r.fix_position(key.error()));
            if (auto colon = r.object_colon(); !colon) return std::unexpected(colon.error());
            auto value = Inner::read(r);
            if (!value) return std::unexpected(value.error());
            out.insert_or_assign(std::move(*key), std::move(*value));
          }
        },
        nullptr);
  }
  static std::expected<M, Error> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(found_value(v), expected));
    M out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto key = KeyCodec<K>::from_text(it.key());
      if (!key) return std::unexpected(key.error());
      auto value = Inner::read(it.value());
      if (!value) return std::unexpected(value.error());
      out.insert_or_assign(std::move(*key), std::move(*value));
    }
    return out;
  }
};
template <typename K, typename V>
struct Codec<std::map<K, V>> : MapCodec<K, Codec<V>> {};

}  // namespace tolvar::base::json
