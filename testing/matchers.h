#pragma once
// GoogleTest matchers for std::expected results.
//
//   EXPECT_THAT(read(x), IsOkAndHolds(42));
//   EXPECT_THAT(read(x), IsOkAndHolds(ElementsAre(1, 2)));
//   EXPECT_THAT(read(y), HasError("missing field `id`"));

#include <expected>
#include <ostream>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace tolvar::testing {

MATCHER(IsOk, "is a value") {
  if (arg.has_value()) return true;
  *result_listener << "holds the error " << ::testing::PrintToString(arg.error());
  return false;
}

namespace detail {

// Polymorphic, so the inner matcher is built for the expected's own value type (this lets it be any
// gmock matcher, ElementsAre(...) or Optional(...) included).
template <typename Inner, bool kValue>
class ExpectedMatcher {
 public:
  explicit ExpectedMatcher(Inner inner) : m_inner(std::move(inner)) {}

  template <typename Expected>
  operator ::testing::Matcher<Expected>() const {  // NOLINT: implicit by design
    using E = std::remove_cvref_t<Expected>;
    using Held = std::conditional_t<kValue, typename E::value_type, typename E::error_type>;
    return ::testing::Matcher<Expected>(
        new Impl<Expected, Held>(::testing::SafeMatcherCast<const Held&>(m_inner)));
  }

 private:
  template <typename Expected, typename Held>
  class Impl : public ::testing::MatcherInterface<Expected> {
   public:
    explicit Impl(::testing::Matcher<const Held&> inner) : m_inner(std::move(inner)) {}
    void DescribeTo(std::ostream* os) const override {
      *os << (kValue ? "is a value that " : "is an error that ");
      m_inner.DescribeTo(os);
    }
    bool MatchAndExplain(Expected result, ::testing::MatchResultListener* listener) const override {
      if (result.has_value() != kValue) {
        if constexpr (kValue)
          *listener << "holds the error " << ::testing::PrintToString(result.error());
        else
          *listener << "holds a value";
        return false;
      }
      if constexpr (kValue)
        return m_inner.MatchAndExplain(*result, listener);
      else
        return m_inner.MatchAndExplain(result.error(), listener);
    }

   private:
    ::testing::Matcher<const Held&> m_inner;
  };

  Inner m_inner;
};

}  // namespace detail

/// Matches an expected that holds a value matched by `inner` (a value or a matcher).
template <typename Inner>
detail::ExpectedMatcher<Inner, true> IsOkAndHolds(Inner inner) {
  return detail::ExpectedMatcher<Inner, true>(std::move(inner));
}

/// Matches an expected that holds an error matched by `inner` (a value or a matcher).
template <typename Inner>
detail::ExpectedMatcher<Inner, false> HasError(Inner inner) {
  return detail::ExpectedMatcher<Inner, false>(std::move(inner));
}

}  // namespace tolvar::testing
