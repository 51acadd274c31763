#pragma once
// Test helpers that read a JSON text the two ways the program does and answer what a user would see:
// "ok " followed by the canonical text written back, or the exact error text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace tolvar::testing {

/// Reads `text` as stored text (errors carry " at line L column C").
template <typename T>
std::string stored_text(std::string_view text) {
  namespace json = tolvar::base::json;
  auto read = json::from_stored<T>(text);
  return read ? "ok " + json::to_json(*read) : read.error().text();
}

/// Reads `text` as a command argument: parsed first, as the command bridge does ("parse: " and the
/// error when that fails), then read from the value.
template <typename T>
std::string arg_text(std::string_view text) {
  namespace json = tolvar::base::json;
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().text();
  auto read = json::from_value<T>(*value);
  return read ? "ok " + json::to_json(*read) : read.error().text();
}

/// The free value of `text`; a text that does not parse fails the test and gives null.
inline tolvar::base::json::Value parsed(std::string_view text) {
  auto value = tolvar::base::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : tolvar::base::json::Value();
}

}  // namespace tolvar::testing
