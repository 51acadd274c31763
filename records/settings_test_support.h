#pragma once
// Test helpers for the settings records: read a text in one of the two ways the program reads JSON
// and answer "ok " plus the canonical text written back, or the exact error text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace tolvar::records::settings_test {

namespace json = tolvar::base::json;

/// Reads `text` as stored text (errors carry their position).
template <typename T>
std::string stored(std::string_view text) {
  auto read = json::from_stored<T>(text);
  return read ? "ok " + json::to_json(*read) : read.error().text();
}

/// Reads `text` as a command argument: parsed first, as the command bridge does, then read.
template <typename T>
std::string arg(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().text();
  auto read = json::from_value<T>(*value);
  return read ? "ok " + json::to_json(*read) : read.error().text();
}

/// One row of a table of readings: the input and what each way of reading answers. An empty `arg`
/// means the argument reading answers the same as the stored one without its position.
struct ReadCase {
  std::string input;
  std::string stored;
  std::string arg;
};

/// `stored` with its " at line L column C" suffix removed.
inline std::string without_position(const std::string& text) {
  if (text.starts_with("ok ")) return text;
  auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

template <typename T>
void expect_reads(const ReadCase& c) {
  EXPECT_EQ(stored<T>(c.input), c.stored) << "stored: " << c.input;
  EXPECT_EQ(arg<T>(c.input), c.arg.empty() ? without_position(c.stored) : c.arg) << "argument: " << c.input;
}

}  // namespace tolvar::records::settings_test
