/*
 * Checks TRY inside functions that return std::expected: a success yields the value, and a failure
 * leaves the enclosing function with that error. Small helpers cover plain, void and move-only
 * results.
 */
#include "base/try.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

std::expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

std::expected<int, std::string> sum_of_two(char a, char b) {
  int x = TRY(parse_digit(a));
  int y = TRY(parse_digit(b));
  return x + y;
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("failed"));
  return {};
}

std::expected<int, std::string> checked_twice(bool first, bool second) {
  TRY(check(first));
  TRY(check(second));
  return 1;
}

std::expected<std::unique_ptr<int>, std::string> make_owned(int v) {
  return std::make_unique<int>(v);
}

std::expected<int, std::string> unwrap_owned() {
  // A unique_ptr cannot be copied, so this line compiles only while TRY moves the value out.
  std::unique_ptr<int> p = TRY(make_owned(7));
  return *p;
}

}  // namespace

TEST(Try, PassesValuesAndTheFirstErrorThrough) {
  EXPECT_EQ(sum_of_two('3', '4'), 7);
  // Both characters are bad, but the error names 'x': the second parse must not replace the first
  // failure.
  EXPECT_EQ(sum_of_two('x', 'y').error(), "not a digit: x");
  EXPECT_EQ(sum_of_two('1', 'y').error(), "not a digit: y");
}

TEST(Try, WorksOnVoidResultsAndMoveOnlyValues) {
  EXPECT_EQ(checked_twice(true, true), 1);
  EXPECT_EQ(checked_twice(true, false).error(), "failed");
  EXPECT_EQ(unwrap_owned(), 7);
}
