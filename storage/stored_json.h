#pragma once
// The JSON texts the store keeps in its columns, and how they are read back.
//
// Written: compact, members in declaration order, the message's empty optional members left out, the
// catalog's written as null, free values with their object keys sorted (base/json's writer).
//
// Read: by each record's own description, the one it is written by, so every member written is read,
// and by the store's own rules, which are stricter than the generic record reader in one way: a record
// (message, usage, part, catalog, catalog model, and every record they hold) must be a JSON object; the
// array form is not accepted. Keys come in any order, unknown keys are skipped, a repeated key fails at
// once, missing required keys are reported after the closing brace in declaration order. A part gathers
// its entries until its whole object is read and only then reads its fields, so field errors point past
// the part.
// Errors end with " at line L column C".

#include <expected>
#include <string>
#include <string_view>

#include "base/json/describe.h"
#include "base/json/error.h"
#include "base/json/text_reader.h"
#include "records/message.h"
#include "records/openrouter_cache.h"

namespace tolvar::storage {

namespace json = tolvar::base::json;

/// The stored text of a message (`messages`.`json`).
[[nodiscard]] std::string message_json(const records::Message& message);
/// The stored text of the catalog (`price_catalog`.`json`); `fetched_at` ends in "Z".
[[nodiscard]] std::string price_catalog_json(const records::OpenRouterCache& cache);

/// The text an enumeration column holds: the value's JSON string without quotes.
template <json::DescribedEnum E>
[[nodiscard]] constexpr std::string_view enum_text(E value) {
  return json::enum_name(value);
}

/// Reads a stored message; only white space may follow it.
[[nodiscard]] std::expected<records::Message, json::Error> read_message(std::string_view text);
/// Reads the stored catalog; only white space may follow it.
[[nodiscard]] std::expected<records::OpenRouterCache, json::Error> read_price_catalog(std::string_view text);

// The readers of the pieces, each reading one value at the reader's position.
[[nodiscard]] std::expected<records::Part, json::Error> read_part(json::TextReader& reader);
[[nodiscard]] std::expected<records::NormalizedUsage, json::Error> read_usage(json::TextReader& reader);
[[nodiscard]] std::expected<records::ModelInfo, json::Error> read_model_info(json::TextReader& reader);

}  // namespace tolvar::storage
