#pragma once
// ComputerConfig: the computer-use settings, a section of the settings (AppSettings::computer).
//
// Every field takes its default when its key (or its trailing array element) is missing, so the
// empty object and the empty array both read as default_computer_config(). Values are kept as read:
// the computer tool applies its own clamps (JPEG quality, settle time) when it uses them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// The default window-title patterns that make a control action a hard-guard case: password
/// managers, credential and elevation prompts, key rings, and this application's own windows.
[[nodiscard]] std::vector<std::string> default_sensitive_windows();

struct ComputerConfig {
  /// The `computer` tool is offered to the model only when true.
  bool enabled = true;
  /// After each control action, wait `settle_ms` and add a fresh screenshot to the result.
  bool step_mode = true;
  std::uint64_t settle_ms = 600;
  /// Screenshots are scaled down to this longer edge in pixels; 0 turns scaling off.
  std::uint32_t max_long_edge = 1280;
  std::uint8_t jpeg_quality = 80;
  /// Screenshots as PNG instead of JPEG.
  bool png = false;
  /// The monitor a screenshot uses when the call names none (a "usize").
  std::uint64_t monitor = 0;
  /// Every control action asks for the user's consent.
  bool confirm_each_action = false;
  /// Pause the run when the cursor moved more than `takeover_px` from where the agent left it.
  bool takeover_guard = true;
  std::uint32_t takeover_px = 8;
  /// Lower-cased foreground-window titles containing one of these (lower-cased) are refused targets.
  std::vector<std::string> sensitive_windows = default_sensitive_windows();

  bool operator==(const ComputerConfig&) const = default;
};

/// A new ComputerConfig holding the defaults.
[[nodiscard]] ComputerConfig default_computer_config();

constexpr auto json_record(json::Tag<ComputerConfig>) {
  using R = ComputerConfig;
  return json::record<R>(
      "struct ComputerConfig", json::defaulted("enabled", &R::enabled, [] { return true; }),
      json::defaulted("step_mode", &R::step_mode, [] { return true; }),
      json::defaulted("settle_ms", &R::settle_ms, [] { return std::uint64_t{600}; }),
      json::defaulted("max_long_edge", &R::max_long_edge, [] { return std::uint32_t{1280}; }),
      json::defaulted("jpeg_quality", &R::jpeg_quality, [] { return std::uint8_t{80}; }),
      json::defaulted("png", &R::png, [] { return false; }),
      json::defaulted("monitor", &R::monitor, [] { return std::uint64_t{0}; }).as<json::UsizeCodec>(),
      json::defaulted("confirm_each_action", &R::confirm_each_action, [] { return false; }),
      json::defaulted("takeover_guard", &R::takeover_guard, [] { return true; }),
      json::defaulted("takeover_px", &R::takeover_px, [] { return std::uint32_t{8}; }),
      json::defaulted("sensitive_windows", &R::sensitive_windows,
                      [] { return default_sensitive_windows(); }));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/computer_config.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ComputerConfig>;
}  // namespace tolvar::base::json
