#pragma once
// Test helpers for the settings records: read a text in one of the two ways the program reads JSON
// and answer "ok " plus the canonical text written back, or the exact error text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/json_texts.h"

namespace tolvar::testing {

template <typename T>
std::string stored(std::string_view text) {
  return stored_text<T>(text);
}

template <typename T>
std::string arg(std::string_view text) {
  return arg_text<T>(text);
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

}  // namespace tolvar::testing
