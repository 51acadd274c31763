#pragma once
// GoogleTest matchers for std::expected results.
//
//   EXPECT_THAT(read(x), IsOkAndHolds(42));
//   EXPECT_THAT(read(y), HasError("missing field `id`"));

#include <expected>
#include <ostream>

#include <gmock/gmock.h>

namespace tolvar::testing {

MATCHER(IsOk, "is a value") {
  if (arg.has_value()) return true;
  *result_listener << "holds the error " << ::testing::PrintToString(arg.error());
  return false;
}

MATCHER_P(IsOkAndHolds, matcher, "is a value that " + ::testing::DescribeMatcher<decltype(matcher)>(matcher)) {
  if (!arg.has_value()) {
    *result_listener << "holds the error " << ::testing::PrintToString(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, *arg, result_listener);
}

MATCHER_P(HasError, matcher, "is an error that " + ::testing::DescribeMatcher<decltype(matcher)>(matcher)) {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, arg.error(), result_listener);
}

}  // namespace tolvar::testing
