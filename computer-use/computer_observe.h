#pragma once
// The observing actions of a computer call (screenshot, screen_info, cursor_position, wait), and the
// screenshot that follows a control action: what the model sees of the desktop.
//
// None of these sends input, so none of them goes through the refusals of a control action; each waits
// on its stop token and answers "cancelled" when it stops first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime/clock.h"
#include "computer-use/computer_action.h"
#include "computer-use/computer_tool.h"
#include "computer-use/screenshot_info.h"
#include "records/computer_info.h"
#include "tools/tool_output.h"

namespace tolvar::computer_use {

/// The settle delay is min(`settle_ms`, kMaxSettle): a longer setting waits this long.
inline constexpr std::chrono::milliseconds kMaxSettle{2000};

/// Answers an observing action (is_observing): a screenshot (of the whole monitor, or of a region of
/// the latest screenshot), the screen report, the cursor position, or a wait whose text goes through
/// settle_and_observe. Failures are error outputs for the model.
[[nodiscard]] tools::ToolOutput observe_action(const ComputerTool& tool, const ComputerAction& action,
                                               std::stop_token token);

/// The output of a finished action: with step mode off `text` alone; otherwise, after the settle delay
/// (at most kMaxSettle; a stop ends it with "(stopped before the screenshot)"), `text` with a fresh
/// screenshot of the latest screenshot's monitor (the configured one without a latest screenshot), or
/// with "(screenshot failed: {})". Never an error.
[[nodiscard]] tools::ToolOutput settle_and_observe(std::string text, const ComputerTool& tool,
                                                   std::stop_token token);

/// Captures monitor `monitor_index` (restricted to `region`, physical pixels) and, on success, makes it
/// the tool's latest screenshot. Fails with the capture's text, or "cancelled" when `token` stops first
/// (nothing is stored then).
[[nodiscard]] std::expected<ScreenshotInfo, std::string> capture_latest(
    const ComputerTool& tool, std::uint64_t monitor_index, std::optional<records::ScreenRect> region,
    std::stop_token token);

/// The result of a screenshot: `leading` and a line break when given, the screenshot's description and
/// " (display scaling ×{:.2} corrected)" when the monitor's capture scale differs from 1 by more than
/// 0.01; then the image.
[[nodiscard]] tools::ToolOutput screenshot_output(const ComputerTool& tool,
                                                  std::optional<std::string_view> leading,
                                                  const ScreenshotInfo& info);

/// Sleeps `duration` on `clock`; false when `token` stopped first. Every wait of a call goes through it:
/// `wait`, the settle delay, a drag's steps and `hold_key`.
[[nodiscard]] bool sleep_or_stop(base::runtime::MonotonicClock& clock, std::chrono::nanoseconds duration,
                                 std::stop_token token);

/// The screenshot pixel of a physical point inside the screenshot's captured rectangle (the inverse of
/// screenshot_to_physical), limited to the image.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> screenshot_point(const ScreenshotInfo& info,
                                                                     std::int32_t x, std::int32_t y);

}  // namespace tolvar::computer_use
