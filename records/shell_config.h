#pragma once
// ShellConfig: the limits of the shell tool, a section of the settings (AppSettings::shell).
//
// A value-initialised ShellConfig holds the defaults; every field takes its default when its key (or
// its trailing array element) is missing. Values are kept as read: the shell tool applies its own
// floors and ceilings when it uses them.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct ShellConfig {
  /// `shell_exec` is offered to the model only when true.
  bool enabled = true;
  /// Time limit of a command whose call gives none, in seconds.
  std::uint64_t default_timeout_s = 60;
  /// The largest time limit a call may ask for, in seconds.
  std::uint64_t max_timeout_s = 600;
  /// The output budget shared by standard output and standard error, in bytes (a "usize").
  std::uint64_t output_cap_bytes = 65536;
  /// Working directory of a command whose call gives none; absent: the first workspace root.
  std::optional<std::string> default_cwd{};

  bool operator==(const ShellConfig&) const = default;
};

constexpr auto json_record(json::Tag<ShellConfig>) {
  using R = ShellConfig;
  return json::record<R>(
      "struct ShellConfig", json::defaulted("enabled", &R::enabled, [] { return true; }),
      json::defaulted("default_timeout_s", &R::default_timeout_s, [] { return std::uint64_t{60}; }),
      json::defaulted("max_timeout_s", &R::max_timeout_s, [] { return std::uint64_t{600}; }),
      json::defaulted("output_cap_bytes", &R::output_cap_bytes, [] { return std::uint64_t{65536}; })
          .as<json::UsizeCodec>(),
      json::defaulted("default_cwd", &R::default_cwd));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/shell_config.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ShellConfig>;
}  // namespace tolvar::base::json
