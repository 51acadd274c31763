#pragma once
// Entry points of the JSON layer: write a value, read it from stored text or from a command argument.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/describe.h"

namespace tolvar::base::json {

/// The compact JSON text of `value`.
template <typename T>
std::string to_json(const T& value, std::size_t reserve = 128) {
  Writer w(reserve);
  Codec<T>::write(w, value);
  return w.take();
}

/// Reads one `T` from stored text; only white space may follow it. Errors carry their position.
template <typename T>
[[nodiscard]] std::expected<T, Error> from_stored(std::string_view text) {
  TextReader reader(text);
  auto value = Codec<T>::read(reader);
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(end.error());
  return value;
}

/// Reads one `T` from an already parsed value. Errors carry no position.
template <typename T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& value) {
  return Codec<T>::read(value);
}

/// Parses JSON text into a free value by the stored-text rules (keys unique, the last one wins).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

/// Reads the argument `key` of `command` from the call's argument object. A missing key fails with
/// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}", an
/// unreadable value with "invalid args `{key}` for command `{command}`: {message}".
template <typename T>
[[nodiscard]] std::expected<T, std::string> read_arg(const Value& args, std::string_view key,
                                                     std::string_view command) {
  auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end())
    return std::unexpected(invalid_args(key, command, missing_required_key(command, key)));
  auto value = Codec<T>::read(*found);
  if (!value) return std::unexpected(invalid_args(key, command, value.error().text()));
  return std::move(*value);
}

/// Like read_arg, for an argument that may be left out: a missing key or null gives nullopt.
template <typename T>
[[nodiscard]] std::expected<std::optional<T>, std::string> read_optional_arg(const Value& args,
                                                                             std::string_view key,
                                                                             std::string_view command) {
  auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end() || found->is_null()) return std::optional<T>();
  auto value = Codec<T>::read(*found);
  if (!value) return std::unexpected(invalid_args(key, command, value.error().text()));
  return std::optional<T>(std::move(*value));
}

}  // namespace tolvar::base::json
