#pragma once
// The records json_probe knows, by the name the code gives them.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace tolvar::testing::json_probe {

enum class Mode { Stored, Arg };

/// Reads `input` as the record in `mode`; on success answers the canonical compact text, on failure
/// the exact error text (with its position in stored mode).
using ProbeFn = std::function<bool(Mode mode, std::string_view input, std::string& output)>;
using Registry = std::map<std::string, ProbeFn, std::less<>>;

template <typename T>
ProbeFn probe() {
  return [](Mode mode, std::string_view input, std::string& output) {
    namespace json = tolvar::base::json;
    std::expected<T, json::Error> read;
    if (mode == Mode::Stored) {
      read = json::from_stored<T>(input);
    } else {
      // A command argument arrives already parsed, as the command bridge parses it.
      auto value = json::parse(input);
      if (!value) {
        output = value.error().text();
        return false;
      }
      read = json::from_value<T>(*value);
    }
    if (!read) {
      output = read.error().text();
      return false;
    }
    output = json::to_json(*read);
    return true;
  };
}

// One registration function per group of records.
void register_base_records(Registry& registry);
void register_settings_records(Registry& registry);
void register_chat_records(Registry& registry);

}  // namespace tolvar::testing::json_probe
