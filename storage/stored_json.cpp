#include "storage/stored_json.h"

#include <array>
#include <optional>
#include <utility>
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

/// A record read by the object-only rules with its own description.
template <typename R>
struct StoredRecordCodec {
  static constexpr std::string_view expected = json_detail::kRecord<R>.expected;
  static std::expected<R, json::Error> read(json::TextReader& r) {
    return read_object<R>(json_detail::kRecord<R>, r);
  }
  static std::expected<R, json::Error> read(const json::Value& v) {
    return read_object<R>(json_detail::kRecord<R>, v);
  }
};

using StoredUsageCodec = StoredRecordCodec<records::NormalizedUsage>;
using StoredModelInfoCodec = StoredRecordCodec<records::ModelInfo>;

// --- Parts ------------------------------------------------------------------------------------------

constexpr auto kPartUnion = json_union(json::Tag<Part>{});
constexpr std::string_view kVariantIdentifier = "variant identifier";

/// A part inside a tool result has already been parsed into a value (it was collected with the
/// outer part's entries), so nested parts are read from values.
struct StoredPartCodec {
  static constexpr std::string_view expected = kPartUnion.expected;
  static std::expected<Part, json::Error> read(json::TextReader& r);
  static std::expected<Part, json::Error> read(const json::Value& v);
};

using StoredPartsCodec = json::SequenceCodec<StoredPartCodec>;

constexpr auto kStoredToolResult = [] {
  using R = records::part::ToolResult;
  return json::record<R>("struct variant Part::ToolResult", json::required("call_id", &R::call_id),
                         json::required("name", &R::name),
                         json::required("parts", &R::parts).as<StoredPartsCodec>(),
                         json::defaulted("is_error", &R::is_error));
}();

constexpr auto kStoredMessage = [] {
  using R = records::Message;
  return json::record<R>("struct Message", json::required("id", &R::id), json::required("role", &R::role),
                         json::required("parts", &R::parts).as<StoredPartsCodec>(),
                         json::optional("model_requested", &R::model_requested),
                         json::optional("model_actual", &R::model_actual),
                         json::optional("provider", &R::provider),
                         json::optional("fallback_reason", &R::fallback_reason),
                         json::optional("usage", &R::usage).as<json::OptionalCodec<StoredUsageCodec>>());
}();

constexpr auto kStoredCatalog = [] {
  using R = records::OpenRouterCache;
  return json::record<R>(
      "struct OpenRouterCache", json::required("fetched_at", &R::fetched_at).as<records::UtcTimeCodec>(),
      json::required("models", &R::models).as<json::SequenceCodec<StoredModelInfoCodec>>());
}();

std::expected<std::size_t, json::Error> tag_index(std::string_view name) {
  for (std::size_t k = 0; k < kPartUnion.names.size(); ++k)
    if (kPartUnion.names[k] == name) return k;
  return std::unexpected(json::unknown_variant(name, kPartUnion.names));
}

std::expected<std::size_t, json::Error> read_tag(json::TextReader& r) {
  auto peek = r.peek_token();
  if (!peek) return std::unexpected(r.peek_error(json::syntax::kEofWhileParsingValue));
  if (*peek != '"') return std::unexpected(r.peek_invalid_type(kVariantIdentifier));
  auto name = TRY(r.read_string(kVariantIdentifier));
  auto index = tag_index(name);
  if (!index) return std::unexpected(r.fix_position(std::move(index).error()));
  return index;
}

std::expected<std::size_t, json::Error> read_tag(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(json::found_value(v), kVariantIdentifier));
  return tag_index(v.get_ref<const std::string&>());
}

template <typename A, typename Desc, typename ForEachEntry>
std::expected<Part, json::Error> read_variant_fields(const Desc& desc, ForEachEntry&& for_each_entry) {
  auto read = TRY(json_detail::read_record_entries<A>(desc, std::forward<ForEachEntry>(for_each_entry)));
  return Part(std::move(read));
}

/// The variant `index` read from the part's entries other than the tag, in their order.
template <typename ForEachEntry>
std::expected<Part, json::Error> part_from_entries(std::size_t index, ForEachEntry&& entries) {
  switch (index) {
    case 0:
      return read_variant_fields<records::part::Text>(json_detail::kRecord<records::part::Text>, entries);
    case 1:
      return read_variant_fields<records::part::Image>(json_detail::kRecord<records::part::Image>, entries);
    case 2:
      return read_variant_fields<records::ToolCall>(json_detail::kRecord<records::ToolCall>, entries);
    default:
      return read_variant_fields<records::part::ToolResult>(kStoredToolResult, entries);
  }
}

std::expected<Part, json::Error> StoredPartCodec::read(json::TextReader& reader) {
  return reader.read_container<Part>(
      expected,
      [](json::TextReader& r) -> std::expected<Part, json::Error> {
        std::optional<std::size_t> variant;
        std::vector<std::pair<std::string, json::Value>> entries;
        bool first = true;
        while (true) {
          auto key = TRY(r.next_key(first));
          if (!key) break;
          if (*key == kPartUnion.tag) {
            if (variant) return std::unexpected(json::duplicate_field(kPartUnion.tag));
            TRY(r.object_colon());
            variant = TRY(read_tag(r));
            continue;
          }
          TRY(r.object_colon());
          auto value = TRY(r.read_value());
          entries.emplace_back(std::move(*key), std::move(value));
        }
        if (!variant) return std::unexpected(json::missing_field(kPartUnion.tag));
        return part_from_entries(*variant, [&](auto&& visit) -> std::expected<void, json::Error> {
          for (const auto& [key, value] : entries)
            TRY(visit(key, value));
          return {};
        });
      },
      nullptr);
}

std::expected<Part, json::Error> StoredPartCodec::read(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(json::found_value(v), expected));
  auto tag = v.find(kPartUnion.tag);
  if (tag == v.end()) return std::unexpected(json::missing_field(kPartUnion.tag));
  auto variant = TRY(read_tag(*tag));
  return part_from_entries(variant, [&](auto&& visit) -> std::expected<void, json::Error> {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == kPartUnion.tag) continue;
      TRY(visit(it.key(), it.value()));
    }
    return {};
  });
}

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
  return read_whole_text<records::Message>(kStoredMessage, text);
}

std::expected<records::OpenRouterCache, json::Error> read_price_catalog(std::string_view text) {
  return read_whole_text<records::OpenRouterCache>(kStoredCatalog, text);
}

std::expected<Part, json::Error> read_part(json::TextReader& reader) {
  return StoredPartCodec::read(reader);
}

std::expected<records::NormalizedUsage, json::Error> read_usage(json::TextReader& reader) {
  return StoredUsageCodec::read(reader);
}

std::expected<records::ModelInfo, json::Error> read_model_info(json::TextReader& reader) {
  return StoredModelInfoCodec::read(reader);
}

}  // namespace tolvar::storage
