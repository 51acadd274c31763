#pragma once
// UsageError: the usage store failed while a budget check or a usage summary asked it.

#include <string>

#include <fmt/format.h>

namespace tolvar::usage {

struct UsageError {
  /// The store's own text ("sqlite: no such table: usage_events").
  std::string store_text{};

  /// "usage store: {store text}", the text the front end shows.
  [[nodiscard]] std::string text() const { return fmt::format("usage store: {}", store_text); }

  bool operator==(const UsageError&) const = default;
};

}  // namespace tolvar::usage
