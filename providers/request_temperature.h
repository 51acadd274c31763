#pragma once
// The sampling temperature as every wire format sends it.

#include <cmath>

#include "base/json/value.h"

namespace tolvar::providers {

/// The 32-bit temperature widened to a double and written in shortest round-trip form, so 0.7f goes
/// out as 0.699999988079071; a value that is not finite goes out as null.
[[nodiscard]] inline base::json::Value temperature_value(float temperature) {
  const double widened = static_cast<double>(temperature);
  return std::isfinite(widened) ? base::json::Value(widened) : base::json::Value(nullptr);
}

}  // namespace tolvar::providers
