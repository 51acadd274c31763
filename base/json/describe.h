#pragma once
// Describing records, enumerations and tagged unions to the JSON layer.
//
// One description per type drives writing and both ways of reading, so the three cannot drift. A
// description is a constexpr function found by argument-dependent lookup next to the type:
//
//   struct ProviderSettings {
//     bool enabled = false;
//     std::optional<std::string> base_url;
//     bool attribution = true;
//   };
//   constexpr auto json_record(json::Tag<ProviderSettings>) {
//     using R = ProviderSettings;
//     return json::record<R>("struct ProviderSettings",
//                            json::required("enabled", &R::enabled),
//                            json::optional("base_url", &R::base_url),
//                            json::defaulted("attribution", &R::attribution, [] { return true; }));
//   }
//
//   enum class Role { System, User };  // values in declaration order, from 0
//   constexpr auto json_enum(json::Tag<Role>) { return json::enumeration<Role>("system", "user"); }
//
//   struct Part : std::variant<TextPart, ImagePart> { using variant::variant; };
//   constexpr auto json_union(json::Tag<Part>) {
//     return json::tagged_union<Part>("type", "internally tagged enum Part", "text", "image");
//   }
//
// Records are written as objects with every field in declaration order (a field marked
// omitted_when_absent() is left out when it holds no value, or a free value that is null) and read from an
// object (members in any order, unknown keys skipped, a key twice is "duplicate field", missing fields
// checked in declaration order) or from an array of the fields by position. A tagged union is written with
// its tag first, then the alternative's fields; it is read from an object whose tag may stand anywhere (or an
// array whose first element is the tag), the alternative's fields being read once the whole value has been
// read.
//
// The descriptions are also walked from outside the JSON layer (records/typescript writes the front
// end's types and checks from them): a walk goes through the fields with walk_fields, the names of
// enumerations and unions, and the codec of each field. A codec written by hand that writes the same
// JSON form as another type names that type `Wire`, so that a walk sees through it:
//
//   struct UtcTimeCodec { using Wire = std::string; ... };                 // written as a string
//   template <> struct Codec<ProviderErrorInfo> { using Wire = detail::ProviderErrorWire; ... };

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/codec.h"

namespace tolvar::base::json {

/// The argument of the description functions json_record, json_enum and json_union.
template <typename T>
struct Tag {};

// --- Records ----------------------------------------------------------------------------------

/// What a missing key means for a field.
enum class Presence {
  Required,   // "missing field"; in the array form the array may not end before it
  Defaulted,  // the field's default, in both forms
  Optional,   // absent; in the array form it counts as required
};

/// How a field without value is written.
enum class WhenAbsent { WriteNull, Omit };

struct NoDefault {};

template <typename Record, typename Member, typename FieldCodec, typename Default>
struct Field {
  using codec = FieldCodec;
  using member_type = Member;

  std::string_view name;
  Member Record::*member;
  Presence presence;
  Default make_default;
  WhenAbsent when_absent = WhenAbsent::WriteNull;

  /// The same field read and written by another codec (for example UsizeCodec).
  template <typename OtherCodec>
  constexpr Field<Record, Member, OtherCodec, Default> as() const {
    return {name, member, presence, make_default, when_absent};
  }
  /// The field is left out of the written object when it holds no value (std::optional members).
  constexpr Field omitted_when_absent() const {
    Field f = *this;
    f.when_absent = WhenAbsent::Omit;
    return f;
  }
};

template <typename R, typename M>
constexpr auto required(std::string_view name, M R::*member) {
  return Field<R, M, Codec<M>, NoDefault>{name, member, Presence::Required, {}};
}

template <typename R, typename M>
constexpr auto optional(std::string_view name, std::optional<M> R::*member) {
  return Field<R, std::optional<M>, Codec<std::optional<M>>, NoDefault>{name, member, Presence::Optional, {}};
}

/// A field that takes `make_default()` when its key is missing (or its array element is absent).
template <typename R, typename M, typename D>
constexpr auto defaulted(std::string_view name, M R::*member, D make_default) {
  return Field<R, M, Codec<M>, D>{name, member, Presence::Defaulted, make_default};
}

/// A field whose default is its type's empty value (false, 0, "", [], absent).
template <typename R, typename M>
constexpr auto defaulted(std::string_view name, M R::*member) {
  return defaulted(name, member, [] { return M{}; });
}

template <typename R, typename... Fields>
struct RecordDescription {
  static constexpr std::size_t size = sizeof...(Fields);
  /// The expected text of wrong-type errors, such as "struct AppSettings".
  std::string_view expected;
  std::tuple<Fields...> fields;
};

template <typename R, typename... Fields>
constexpr RecordDescription<R, Fields...> record(std::string_view expected, Fields... fields) {
  return {expected, {fields...}};
}

template <typename T>
concept DescribedRecord = requires {
  json_record(Tag<T>{});
};

/// A codec written by hand whose JSON form is that of `Codec<C::Wire>` (see above).
template <typename C>
concept WritesWireForm = requires {
  typename C::Wire;
};

// --- Enumerations -----------------------------------------------------------------------------

template <typename E, std::size_t N>
struct EnumDescription {
  std::array<std::string_view, N> names;
};

template <typename E, typename... Names>
constexpr EnumDescription<E, sizeof...(Names)> enumeration(Names... names) {
  return {{std::string_view(names)...}};
}

template <typename T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  json_enum(Tag<T>{});
};

/// The JSON name of an enumeration value.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value) {
  return json_enum(Tag<E>{}).names[static_cast<std::size_t>(value)];
}

// --- Tagged unions ----------------------------------------------------------------------------

template <typename U, std::size_t N>
struct UnionDescription {
  std::string_view tag;       // "type", "kind" or "response"
  std::string_view expected;  // "internally tagged enum Part"
  std::array<std::string_view, N> names;
};

template <typename U, typename... Names>
constexpr UnionDescription<U, sizeof...(Names)> tagged_union(std::string_view tag, std::string_view expected,
                                                             Names... names) {
  return {tag, expected, {std::string_view(names)...}};
}

template <typename T>
concept DescribedUnion = requires {
  json_union(Tag<T>{});
};

namespace detail {

template <typename T>
inline constexpr auto kRecord = json_record(Tag<T>{});

template <typename F>
constexpr bool field_has_value(const F& field, const auto& record) {
  using M = typename F::member_type;
  if constexpr (requires(const M& m) { m.has_value(); }) {
    const M& member = record.*field.member;
    // A free value that holds null reads back as absent, so it is written as absent.
    if constexpr (std::is_same_v<typename M::value_type, Value>)
      return member.has_value() && !member->is_null();
    else
      return member.has_value();
  } else {
    return true;
  }
}

template <typename Desc, typename F>
constexpr void for_each_field(const Desc& desc, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(desc.fields)), ...);
  }
  (std::make_index_sequence<Desc::size>{});
}

template <typename Desc>
std::size_t field_index(const Desc& desc, std::string_view key) {
  std::size_t found = Desc::size;
  for_each_field(desc, [&](auto index, const auto& field) {
    if (found == Desc::size && field.name == key) found = index;
  });
  return found;
}

/// Runs `f(field)` for the field at `index`.
template <typename Desc, typename F>
std::expected<void, Error> with_field(const Desc& desc, std::size_t index, F&& f) {
  std::expected<void, Error> result;
  for_each_field(desc, [&](auto i, const auto& field) {
    if (i == index) result = f(field);
  });
  return result;
}

template <typename Field, typename R, typename Source>
std::expected<void, Error> read_field(const Field& field, Source& source, R& out) {
  auto value = Field::codec::read(source);
  if (!value) return std::unexpected(value.error());
  out.*field.member = std::move(*value);
  return {};
}

/// After an object: defaults and absences for the fields not seen, or the first missing required one.
template <typename Desc, typename R>
std::expected<void, Error> fill_missing(const Desc& desc, const std::array<bool, Desc::size>& seen, R& out) {
  std::expected<void, Error> result;
  for_each_field(desc, [&](auto index, const auto& field) {
    if (!result || seen[index]) return;
    switch (field.presence) {
      case Presence::Required:
        result = std::unexpected(missing_field(field.name));
        break;
      case Presence::Defaulted:
        if constexpr (std::is_invocable_v<decltype(field.make_default)>)
          out.*field.member = field.make_default();
        break;
      case Presence::Optional:
        out.*field.member = {};
        break;
    }
  });
  return result;
}

/// The array form: element i is field i; a missing trailing field takes its default or fails.
/// `element(i)` answers a pointer to the source of element i, or nullptr past the end.
template <typename Desc, typename R, typename ElementAt>
std::expected<void, Error> read_fields_by_position(const Desc& desc, R& out, ElementAt&& element) {
  std::expected<void, Error> result;
  for_each_field(desc, [&](auto index, const auto& field) {
    if (!result) return;
    auto source = element(index);
    if (!source) {
      result = std::unexpected(source.error());
      return;
    }
    if (*source != nullptr) {
      result = read_field(field, **source, out);
      return;
    }
    if constexpr (std::is_invocable_v<decltype(field.make_default)>) {
      if (field.presence == Presence::Defaulted) {
        out.*field.member = field.make_default();
        return;
      }
    }
    result = std::unexpected(invalid_length(index, struct_elements_text(desc.expected, Desc::size)));
  });
  return result;
}

/// Reads a record from (key, value) entries in the order given; `for_each_entry(visit)` calls
/// visit(key, value) for each entry and stops at the first failure.
template <typename R, typename Desc, typename ForEachEntry>
std::expected<R, Error> read_record_entries(const Desc& desc, ForEachEntry&& for_each_entry) {
  R out{};
  std::array<bool, Desc::size> seen{};
  std::expected<void, Error> visited =
      for_each_entry([&](const std::string& key, const Value& value) -> std::expected<void, Error> {
        std::size_t index = field_index(desc, key);
        if (index == Desc::size) return {};
        if (seen[index]) return std::unexpected(duplicate_field(key));
        seen[index] = true;
        return with_field(desc, index, [&](const auto& field) { return read_field(field, value, out); });
      });
  if (!visited) return std::unexpected(visited.error());
  if (auto filled = fill_missing(desc, seen, out); !filled) return std::unexpected(filled.error());
  return out;
}

/// Reads a record from an array of parsed values. `extra_expected` names what an overlong array
/// was expected to be ("fewer elements in array").
template <typename R, typename Desc>
std::expected<R, Error> read_record_elements(const Desc& desc, std::span<const Value> elements,
                                             std::string_view extra_expected) {
  R out{};
  auto filled = read_fields_by_position(desc, out, [&](std::size_t i) -> std::expected<const Value*, Error> {
    return i < elements.size() ? &elements[i] : nullptr;
  });
  if (!filled) return std::unexpected(filled.error());
  if (elements.size() > Desc::size) return std::unexpected(invalid_length(elements.size(), extra_expected));
  return out;
}

template <typename R, typename Desc>
std::expected<R, Error> read_record_value(const Desc& desc, const Value& v) {
  if (v.is_object()) {
    return read_record_entries<R>(desc, [&](auto&& visit) -> std::expected<void, Error> {
      for (auto it = v.begin(); it != v.end(); ++it)
        if (auto ok = visit(it.key(), it.value()); !ok) return ok;
      return {};
    });
  }
  if (v.is_array()) {
    const auto& array = v.get_ref<const Value::array_t&>();
    return read_record_elements<R>(desc, std::span<const Value>(array), "fewer elements in array");
  }
  return std::unexpected(invalid_type(found_value(v), desc.expected));
}

/// The members of a record's object, the opening brace consumed: fields by name in any order, unknown
/// keys skipped, a repeated field fails before its value is read, missing fields checked afterwards.
template <typename R, typename Desc>
std::expected<R, Error> read_record_members(const Desc& desc, TextReader& r) {
  R out{};
  std::array<bool, Desc::size> seen{};
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t index = field_index(desc, **key);
    if (index == Desc::size) {
      if (auto colon = r.object_colon(); !colon) return std::unexpected(colon.error());
      if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (seen[index]) return std::unexpected(duplicate_field(**key));
    seen[index] = true;
    if (auto colon = r.object_colon(); !colon) return std::unexpected(colon.error());
    auto read = with_field(desc, index, [&](const auto& field) { return read_field(field, r, out); });
    if (!read) return std::unexpected(read.error());
  }
  if (auto filled = fill_missing(desc, seen, out); !filled) return std::unexpected(filled.error());
  return out;
}

/// The elements of a record's array, the opening bracket consumed: element i is field i.
template <typename R, typename Desc>
std::expected<R, Error> read_record_elements(const Desc& desc, TextReader& r) {
  R out{};
  bool first = true;
  bool ended = false;
  auto filled = read_fields_by_position(desc, out, [&](std::size_t) -> std::expected<TextReader*, Error> {
    if (!ended) {
      auto has = r.next_element(first);
      if (!has) return std::unexpected(has.error());
      ended = !*has;
    }
    return ended ? nullptr : &r;
  });
  if (!filled) return std::unexpected(filled.error());
  return out;
}

/// Which forms a record may take in stored text.
enum class RecordForms { ObjectOrArray, ObjectOnly };

template <typename R, typename Desc>
std::expected<R, Error> read_record_text(const Desc& desc, TextReader& reader,
                                         RecordForms forms = RecordForms::ObjectOrArray) {
  auto members = [&](TextReader& r) { return read_record_members<R>(desc, r); };
  if (forms == RecordForms::ObjectOnly) return reader.read_container<R>(desc.expected, members, nullptr);
  return reader.read_container<R>(desc.expected, members,
                                  [&](TextReader& r) { return read_record_elements<R>(desc, r); });
}

template <typename Desc, typename R>
void write_fields(Writer& w, const Desc& desc, const R& value) {
  for_each_field(desc, [&](auto, const auto& field) {
    if (field.when_absent == WhenAbsent::Omit && !field_has_value(field, value)) return;
    w.key(field.name);
    std::remove_cvref_t<decltype(field)>::codec::write(w, value.*field.member);
  });
}

template <typename E>
std::expected<std::size_t, Error> variant_index(std::span<const std::string_view> names,
                                                std::string_view name) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return k;
  return std::unexpected(unknown_variant(name, names));
}

template <typename... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
template <typename... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}

}  // namespace detail

/// Calls `f(index, field)` for each field of a record description, in declaration order; `index` is a
/// std::integral_constant.
template <typename Desc, typename F>
constexpr void walk_fields(const Desc& desc, F&& f) {
  detail::for_each_field(desc, std::forward<F>(f));
}

// --- The codecs of described types ---------------------------------------------------------------
// RecordCodec, EnumCodec and UnionCodec declare their functions here and define them below, outside
// the class, so that an explicit instantiation declaration next to a description
//
//   extern template struct json::RecordCodec<records::Message>;
//
// keeps the users of the type from instantiating its writer and readers again: they are instantiated
// once, by the explicit instantiation definition in the type's .cpp
// (`template struct json::RecordCodec<records::Message>;`). A type without them still works; its
// codec is then instantiated in every translation unit that uses it.

template <typename T>
struct RecordCodec {
  static constexpr std::string_view expected = detail::kRecord<T>.expected;
  static void write(Writer& w, const T& value);
  static std::expected<T, Error> read(TextReader& r);
  static std::expected<T, Error> read(const Value& v);
};

template <DescribedRecord T>
struct Codec<T> : RecordCodec<T> {};

/// Writes the fields of a described record into an object that the caller has opened.
template <DescribedRecord T>
void write_record_fields(Writer& w, const T& value) {
  detail::write_fields(w, detail::kRecord<T>, value);
}

template <typename E>
struct EnumCodec {
  static constexpr auto kNames = json_enum(Tag<E>{}).names;
  static constexpr std::string_view expected = "string or map";

  static void write(Writer& w, E value);
  static std::expected<E, Error> read(TextReader& r);
  static std::expected<E, Error> read(const Value& v);
  static std::expected<E, Error> from_name(std::string_view name);
};

template <DescribedEnum E>
struct Codec<E> : EnumCodec<E> {};

template <DescribedEnum E>
struct KeyCodec<E> {
  static std::string_view text(E key) { return enum_name(key); }
  static std::expected<E, Error> from_text(const std::string& key) { return Codec<E>::from_name(key); }
};

template <typename U>
struct UnionCodec {
  static constexpr auto kDesc = json_union(Tag<U>{});
  using Variant = std::remove_cvref_t<decltype(detail::as_variant(std::declval<U&>()))>;
  static constexpr std::size_t N = std::variant_size_v<Variant>;
  static_assert(kDesc.names.size() == N, "one tag text per alternative");
  static constexpr std::string_view expected = kDesc.expected;
  using Entries = std::vector<std::pair<std::string, Value>>;

  static void write(Writer& w, const U& value);
  static std::expected<U, Error> read(TextReader& r);
  static std::expected<U, Error> read(const Value& v);
  /// The alternative named by `index`, read from the entries of its object (tag removed).
  static std::expected<U, Error> from_entries(std::size_t index, const Entries& entries);
  static std::expected<U, Error> from_elements(std::size_t index, std::span<const Value> elements);

 private:
  template <typename F>
  static std::expected<U, Error> dispatch(std::size_t index, F&& f) {
    std::expected<U, Error> result = std::unexpected(Error{});
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (result = f.template operator()<std::variant_alternative_t<I, Variant>>(), true)
                   : false) ||
       ...);
    }
    (std::make_index_sequence<N>{});
    return result;
  }
  static std::expected<std::size_t, Error> read_tag_text(TextReader& r);
  static std::expected<std::size_t, Error> read_tag_value(const Value& v);
};

template <DescribedUnion U>
struct Codec<U> : UnionCodec<U> {};

// --- Records ----------------------------------------------------------------------------------

template <typename T>
void RecordCodec<T>::write(Writer& w, const T& value) {
  w.begin_object();
  detail::write_fields(w, detail::kRecord<T>, value);
  w.end_object();
}

template <typename T>
std::expected<T, Error> RecordCodec<T>::read(TextReader& r) {
  return detail::read_record_text<T>(detail::kRecord<T>, r);
}

template <typename T>
std::expected<T, Error> RecordCodec<T>::read(const Value& v) {
  return detail::read_record_value<T>(detail::kRecord<T>, v);
}

// --- Enumerations -----------------------------------------------------------------------------

template <typename E>
void EnumCodec<E>::write(Writer& w, E value) {
  w.string(kNames[static_cast<std::size_t>(value)]);
}

template <typename E>
std::expected<E, Error> EnumCodec<E>::read(TextReader& r) {
  auto index = r.read_variant(kNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

template <typename E>
std::expected<E, Error> EnumCodec<E>::read(const Value& v) {
  if (v.is_string()) return from_name(v.get_ref<const std::string&>());
  if (!v.is_object()) return std::unexpected(invalid_type(found_value(v), expected));
  if (v.size() != 1) return std::unexpected(invalid_value(found_map(), "map with a single key"));
  auto member = v.begin();
  auto value = from_name(member.key());
  if (!value) return value;
  if (!member.value().is_null()) return std::unexpected(invalid_type(found_value(member.value()), "unit"));
  return value;
}

template <typename E>
std::expected<E, Error> EnumCodec<E>::from_name(std::string_view name) {
  auto index = detail::variant_index<E>(kNames, name);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// --- Tagged unions ----------------------------------------------------------------------------

template <typename U>
void UnionCodec<U>::write(Writer& w, const U& value) {
  const Variant& v = detail::as_variant(value);
  w.begin_object();
  w.key(kDesc.tag);
  w.string(kDesc.names[v.index()]);
  std::visit([&](const auto& alternative) { write_record_fields(w, alternative); }, v);
  w.end_object();
}

template <typename U>
std::expected<U, Error> UnionCodec<U>::read(TextReader& r) {
  return r.read_container<U>(
      expected,
      [](TextReader& r) -> std::expected<U, Error> {
        std::optional<std::size_t> index;
        Entries entries;
        bool first = true;
        while (true) {
          auto key = r.next_key(first);
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          if (**key == kDesc.tag) {
            if (index) return std::unexpected(duplicate_field(kDesc.tag));
            if (auto colon = r.object_colon(); !colon) return std::unexpected(colon.error());
            auto read = read_tag_text(r);
            if (!read) return std::unexpected(read.error());
            index = *read;
            continue;
          }
          if (auto colon = r.object_colon(); !colon) return std::unexpected(colon.error());
          auto value = r.read_value();
          if (!value) return std::unexpected(value.error());
          entries.emplace_back(std::move(**key), std::move(*value));
        }
        if (!index) return std::unexpected(missing_field(kDesc.tag));
        return from_entries(*index, entries);
      },
      [](TextReader& r) -> std::expected<U, Error> {
        bool first = true;
        auto has = r.next_element(first);
        if (!has) return std::unexpected(has.error());
        if (!*has) return std::unexpected(missing_field(kDesc.tag));
        auto index = read_tag_text(r);
        if (!index) return std::unexpected(index.error());
        std::vector<Value> rest;
        while (true) {
          auto more = r.next_element(first);
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto value = r.read_value();
          if (!value) return std::unexpected(value.error());
          rest.push_back(std::move(*value));
        }
        return from_elements(*index, rest);
      });
}

template <typename U>
std::expected<U, Error> UnionCodec<U>::read(const Value& v) {
  if (v.is_object()) {
    std::optional<std::size_t> index;
    Entries entries;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == kDesc.tag) {
        auto read = read_tag_value(it.value());
        if (!read) return std::unexpected(read.error());
        index = *read;
      } else {
        entries.emplace_back(it.key(), it.value());
      }
    }
    if (!index) return std::unexpected(missing_field(kDesc.tag));
    return from_entries(*index, entries);
  }
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(missing_field(kDesc.tag));
    auto index = read_tag_value(v[0]);
    if (!index) return std::unexpected(index.error());
    const auto& array = v.get_ref<const Value::array_t&>();
    return from_elements(*index, std::span<const Value>(array).subspan(1));
  }
  return std::unexpected(invalid_type(found_value(v), expected));
}

template <typename U>
std::expected<U, Error> UnionCodec<U>::from_entries(std::size_t index, const Entries& entries) {
  return dispatch(index, [&]<typename A>() -> std::expected<U, Error> {
    auto read =
        detail::read_record_entries<A>(detail::kRecord<A>, [&](auto&& visit) -> std::expected<void, Error> {
          for (const auto& [key, value] : entries)
            if (auto ok = visit(key, value); !ok) return ok;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return U(std::move(*read));
  });
}

template <typename U>
std::expected<U, Error> UnionCodec<U>::from_elements(std::size_t index, std::span<const Value> elements) {
  return dispatch(index, [&]<typename A>() -> std::expected<U, Error> {
    constexpr std::size_t fields = decltype(detail::kRecord<A>)::size;
    std::string in_sequence =
        fields == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", fields);
    auto read = detail::read_record_elements<A>(detail::kRecord<A>, elements, in_sequence);
    if (!read) return std::unexpected(read.error());
    return U(std::move(*read));
  });
}

template <typename U>
std::expected<std::size_t, Error> UnionCodec<U>::read_tag_text(TextReader& r) {
  auto peek = r.peek_token();
  if (!peek) return std::unexpected(r.peek_error(syntax::kEofWhileParsingValue));
  if (*peek != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
  auto name = r.read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  auto index = detail::variant_index<U>(kDesc.names, *name);
  if (!index) return std::unexpected(r.fix_position(index.error()));
  return index;
}

template <typename U>
std::expected<std::size_t, Error> UnionCodec<U>::read_tag_value(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(found_value(v), "variant identifier"));
  return detail::variant_index<U>(kDesc.names, v.get_ref<const std::string&>());
}

}  // namespace tolvar::base::json
