#pragma once
// Instants written as RFC 3339 texts in tests: at("2026-06-15T12:00:00Z").

#include <string_view>

#include <gtest/gtest.h>

#include "base/time/rfc3339.h"

namespace tolvar::testing {

/// The instant `text` names; a text that does not parse fails the test and gives the epoch.
inline base::time::UtcInstant at(std::string_view text) {
  auto instant = base::time::parse_rfc3339_strict(text);
  EXPECT_TRUE(instant) << text;
  return instant.value_or(base::time::UtcInstant{});
}

}  // namespace tolvar::testing
