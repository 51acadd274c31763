#include "storage/stored_json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/try.h"
#include "records/utc_time.h"

namespace tolvar::storage {
namespace {

// Not `detail`: a unity build puts this file beside others of the folder that have a `detail` of their own.
namespace json_detail = json::detail;
using records::Part;

// --- Records from objects only ------------------------------------------------------------------
// The generic record reader also accepts a record written as an array of its fields; stored records
// are objects only. These readers reuse the JSON layer's field machinery, so the field rules (types,
// duplicates, missing fields, defaults) stay the same ones everywhere.

template <typename R, typename Desc>
std::expected<R, json::Error> read_object(const Desc& desc, json::TextReader& reader) {
  return json_detail::read_record_text<R>(desc, reader, json_detail::RecordForms::ObjectOnly);
}

template <typename R, typename Desc>
std::expected<R, json::Error> read_object(const Desc& desc, const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(json::found_value(value), desc.expected));
  return json_detail::read_record_entries<R>(desc, [&](auto&& visit) -> std::expected<void, json::Error> {
    for (auto it = value.begin(); it != value.end(); ++it)
      TRY(visit(it.key(), it.value()));
    return {};
  });
}

// --- The stored descriptions -----------------------------------------------------------------------
// A stored record is read by its own description (records/), the one its writer writes and the check of
// the canonical message walks, with the codec of every member that holds records or parts swapped for
// one that reads them from objects only. A member added to a record is so read as it is written, with
// no list of members here to keep in step.

template <typename R>
struct StoredRecordCodec;
template <typename U>
struct StoredUnionCodec;

// The kind of a codec: its base template, found as the check finds it (a described type's codec derives
// from the one of its kind). A codec of a kind without an overload here does not compile.
template <typename R>
json::RecordCodec<R> kind_of(const json::RecordCodec<R>*);
template <typename U>
json::UnionCodec<U> kind_of(const json::UnionCodec<U>*);
template <typename Inner>
json::OptionalCodec<Inner> kind_of(const json::OptionalCodec<Inner>*);
template <typename Inner>
json::SequenceCodec<Inner> kind_of(const json::SequenceCodec<Inner>*);
// Values that hold no record.
template <typename E>
json::EnumCodec<E> kind_of(const json::EnumCodec<E>*);
template <typename Int, const char* Name>
json::IntegerCodec<Int, Name> kind_of(const json::IntegerCodec<Int, Name>*);
template <typename T>
concept PlainValue = std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
    std::is_same_v<T, json::Value>;
template <PlainValue T>
json::Codec<T> kind_of(const json::Codec<T>*);
// A codec written by hand that writes another type's form (a time as a string): read as it reads.
template <json::WritesWireForm C>
C kind_of(const C*);

template <typename C>
using KindOf = decltype(kind_of(static_cast<const C*>(nullptr)));

/// The codec the store reads what the codec of kind K writes with: K itself for a value that holds no
/// record, else K with what it holds read by the store's rules.
template <typename K>
struct StoredOf {
  using type = K;
};
template <typename C>
using StoredCodec = typename StoredOf<KindOf<C>>::type;

template <typename R>
struct StoredOf<json::RecordCodec<R>> {
  using type = StoredRecordCodec<R>;
};
template <typename U>
struct StoredOf<json::UnionCodec<U>> {
  using type = StoredUnionCodec<U>;
};
template <typename Inner>
struct StoredOf<json::OptionalCodec<Inner>> {
  using type = json::OptionalCodec<StoredCodec<Inner>>;
};
template <typename Inner>
struct StoredOf<json::SequenceCodec<Inner>> {
  using type = json::SequenceCodec<StoredCodec<Inner>>;
};

/// The description of R with each member's codec swapped for its stored one.
template <typename R>
constexpr auto stored_description() {
  return std::apply(
      [](const auto&... fields) {
        return json::record<R>(
            json_detail::kRecord<R>.expected,
            fields.template as<StoredCodec<typename std::remove_cvref_t<decltype(fields)>::codec>>()...);
      },
      json_detail::kRecord<R>.fields);
}

template <typename R>
inline constexpr auto kStoredRecord = stored_description<R>();

/// A record read from an object only, by its stored description.
template <typename R>
struct StoredRecordCodec {
  static constexpr std::string_view expected = json_detail::kRecord<R>.expected;
  static std::expected<R, json::Error> read(json::TextReader& r) {
    return read_object<R>(kStoredRecord<R>, r);
  }
  static std::expected<R, json::Error> read(const json::Value& v) {
    return read_object<R>(kStoredRecord<R>, v);
  }
};

// --- Tagged unions (parts) ------------------------------------------------------------------------

constexpr std::string_view kVariantIdentifier = "variant identifier";

/// A tagged union read from an object only, its alternative by the alternative's stored description.
/// The object's entries are gathered until it is whole and only then read as the alternative's fields,
/// so field errors point past the union; a union nested inside one (a tool result's parts) has so
/// already been parsed into a value, and is read from it.
template <typename U>
struct StoredUnionCodec {
  static constexpr auto kDesc = json_union(json::Tag<U>{});
  using Variant = typename json::UnionCodec<U>::Variant;
  static constexpr std::string_view expected = kDesc.expected;

  static std::expected<U, json::Error> read(json::TextReader& reader) {
    return reader.read_container<U>(
        expected,
        [](json::TextReader& r) -> std::expected<U, json::Error> {
          std::optional<std::size_t> variant;
          std::vector<std::pair<std::string, json::Value>> entries;
          bool first = true;
          while (true) {
            auto key = TRY(r.next_key(first));
            if (!key) break;
            if (*key == kDesc.tag) {
              if (variant) return std::unexpected(json::duplicate_field(kDesc.tag));
              TRY(r.object_colon());
              variant = TRY(read_tag(r));
              continue;
            }
            TRY(r.object_colon());
            auto value = TRY(r.read_value());
            entries.emplace_back(std::move(*key), std::move(value));
          }
          if (!variant) return std::unexpected(json::missing_field(kDesc.tag));
          return from_entries(*variant, [&](auto&& visit) -> std::expected<void, json::Error> {
            for (const auto& [key, value] : entries)
              TRY(visit(key, value));
            return {};
          });
        },
        nullptr);
  }

  static std::expected<U, json::Error> read(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(json::found_value(v), expected));
    auto tag = v.find(kDesc.tag);
    if (tag == v.end()) return std::unexpected(json::missing_field(kDesc.tag));
    auto variant = TRY(read_tag(*tag));
    return from_entries(variant, [&](auto&& visit) -> std::expected<void, json::Error> {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == kDesc.tag) continue;
        TRY(visit(it.key(), it.value()));
      }
      return {};
    });
  }

 private:
  static std::expected<std::size_t, json::Error> tag_index(std::string_view name) {
    for (std::size_t k = 0; k < kDesc.names.size(); ++k)
      if (kDesc.names[k] == name) return k;
    return std::unexpected(json::unknown_variant(name, kDesc.names));
  }

  static std::expected<std::size_t, json::Error> read_tag(json::TextReader& r) {
    auto peek = r.peek_token();
    if (!peek) return std::unexpected(r.peek_error(json::syntax::kEofWhileParsingValue));
    if (*peek != '"') return std::unexpected(r.peek_invalid_type(kVariantIdentifier));
    auto name = TRY(r.read_string(kVariantIdentifier));
    auto index = tag_index(name);
    if (!index) return std::unexpected(r.fix_position(std::move(index).error()));
    return index;
  }

  static std::expected<std::size_t, json::Error> read_tag(const json::Value& v) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(json::found_value(v), kVariantIdentifier));
    return tag_index(v.get_ref<const std::string&>());
  }

  /// The alternative `index` read from the union's entries other than the tag, in their order.
  template <typename ForEachEntry>
  static std::expected<U, json::Error> from_entries(std::size_t index, ForEachEntry&& entries) {
    std::expected<U, json::Error> result = std::unexpected(json::Error{});
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (result = read_alternative<std::variant_alternative_t<I, Variant>>(entries), true)
                   : false) ||
       ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return result;
  }

  template <typename A, typename ForEachEntry>
  static std::expected<U, json::Error> read_alternative(ForEachEntry& entries) {
    auto read = TRY(json_detail::read_record_entries<A>(kStoredRecord<A>, entries));
    return U(std::move(read));
  }
};

template <typename R, typename Desc>
std::expected<R, json::Error> read_whole_text(const Desc& desc, std::string_view text) {
  json::TextReader reader(text);
  auto value = TRY(read_object<R>(desc, reader));
  TRY(reader.end());
  return value;
}

}  // namespace

std::string message_json(const records::Message& message) {
  return json::to_json(message);
}

std::string price_catalog_json(const records::OpenRouterCache& cache) {
  return json::to_json(cache);
}

std::expected<records::Message, json::Error> read_message(std::string_view text) {
  return read_whole_text<records::Message>(kStoredRecord<records::Message>, text);
}

std::expected<records::OpenRouterCache, json::Error> read_price_catalog(std::string_view text) {
  return read_whole_text<records::OpenRouterCache>(kStoredRecord<records::OpenRouterCache>, text);
}

std::expected<Part, json::Error> read_part(json::TextReader& reader) {
  return StoredUnionCodec<Part>::read(reader);
}

std::expected<records::NormalizedUsage, json::Error> read_usage(json::TextReader& reader) {
  return StoredRecordCodec<records::NormalizedUsage>::read(reader);
}

std::expected<records::ModelInfo, json::Error> read_model_info(json::TextReader& reader) {
  return StoredRecordCodec<records::ModelInfo>::read(reader);
}

}  // namespace tolvar::storage
