/*
 * Answers the computer actions that look at the desktop without sending input, and adds the
 * screenshot that follows a control action. observe_action picks a helper by the action's type,
 * and output_of turns a helper's failure text into an error output. Captures go through
 * capture_latest, which runs them as a job and stores the result in the tool. That stored
 * screenshot is the shared state: later calls use it to map a region, to choose the monitor to
 * observe and to express the cursor in image pixels, so a call with a region needs an earlier
 * capture.
 */
#include "computer-use/computer_observe.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/runtime/sleep.h"
#include "base/try.h"
#include "computer-use/coordinates.h"
#include "computer-use/desktop_jobs.h"
#include "computer-use/rounding.h"

namespace tolvar::computer_use {
namespace {

using tools::ToolOutput;

// The boundary of the observing actions: a failure text becomes an error output.
ToolOutput output_of(std::expected<ToolOutput, std::string> answered) {
  if (!answered) return tools::tool_error(std::move(answered.error()));
  return std::move(*answered);
}

// The rectangle is half open: with x = 0 and w = 2560, 2559 is inside and 2560 is not. The sums
// are made in 64 bits because an origin plus an unsigned width may not fit in 32.
bool inside_captured(const ScreenshotInfo& info, std::int32_t x, std::int32_t y) {
  const records::ScreenRect& r = info.captured_rect;
  return r.x <= x && std::int64_t{x} < std::int64_t{r.x} + r.w && r.y <= y &&
         std::int64_t{y} < std::int64_t{r.y} + r.h;
}

std::string_view level_name(records::SupportLevel level) {
  switch (level) {
    case records::SupportLevel::Full:
      return "Full";
    case records::SupportLevel::Partial:
      return "Partial";
    // Leaves the switch for the final return, so a value that matches no case also reads "None".
    case records::SupportLevel::NoSupport:
      break;
  }
  return "None";
}

std::expected<ToolOutput, std::string> screenshot_action(const ComputerTool& tool,
                                                         const action::Screenshot& shot,
                                                         const std::stop_token& token) {
  if (!shot.region) {
    const ScreenshotInfo taken =
        TRY(capture_latest(tool, shot.monitor.value_or(tool.config().monitor), std::nullopt, token));
    return screenshot_output(tool, std::nullopt, taken);
  }
  // A local copy, so the monitor check, the mapping and the capture below all work from the same
  // screenshot.
  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  if (!latest)
    return std::unexpected(
        std::string("`region` refers to the latest screenshot; take a full screenshot first"));
  if (shot.monitor && *shot.monitor != latest->monitor_index)
    return std::unexpected(std::string(
        "`region` refers to the latest screenshot's monitor; omit `monitor` or take a full screenshot of "
        "the other monitor first"));
  const ActionRegion& r = *shot.region;
  // The region is in pixels of the latest image, not of the screen, and comes back as a physical
  // rectangle. If that image shows 1280 physical pixels in 640, the region (100, 100, 200, 100)
  // becomes 400×200 at (200, 200).
  const std::optional<records::ScreenRect> rect = map_region(*latest, r.x, r.y, r.w, r.h);
  if (!rect) return std::unexpected(std::string("`region` lies outside the latest screenshot"));
  // The capture of a region becomes the latest screenshot too, so the next region is read in the
  // pixels of this smaller image.
  const ScreenshotInfo taken = TRY(capture_latest(tool, latest->monitor_index, rect, token));
  return screenshot_output(tool, std::nullopt, taken);
}

// Builds the report from whatever could be read: an unreadable monitor list becomes a line with
// its reason, and an unreadable cursor drops its line. Only a failure of the query job as a whole
// makes the action fail.
std::expected<ToolOutput, std::string> screen_info(const ComputerTool& tool, const std::stop_token& token) {
  const records::ComputerInfo info = tool.desktop().backend->describe_backend();
  const MonitorsAndCursor queried = TRY(tool.jobs().monitors_and_cursor_job(token));
  std::string backend_line = fmt::format("Backend: {} (screenshots: {}, input: {})\n", info.backend,
                                         level_name(info.screenshot), level_name(info.input));
  // Lowers "Full" wherever it occurs in the line. The search resumes at the spot just changed and
  // ends because "full" no longer matches; "Partial" and "None" keep their capitals.
  for (std::size_t at = backend_line.find("Full"); at != std::string::npos;
       at = backend_line.find("Full", at))
    backend_line.replace(at, 4, "full");
  std::string report = std::move(backend_line);
  if (!queried.monitors) {
    report += fmt::format("Monitors: unavailable ({})\n", queried.monitors.error());
  } else {
    report += "Monitors (physical pixels):\n";
    for (const records::MonitorInfo& m : *queried.monitors)
      report +=
          fmt::format("  {} \"{}\" {}\u00d7{} at ({}, {}), scale factor {}{}\n", m.index, m.name, m.rect.w,
                      m.rect.h, m.rect.x, m.rect.y, m.scale_factor, m.primary ? ", primary" : "");
  }
  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  if (queried.cursor) {
    const auto [cx, cy] = *queried.cursor;
    std::string in_latest;
    // Image coordinates are given only for a cursor inside the captured rectangle, since
    // screenshot_point expects such a point.
    if (latest && inside_captured(*latest, cx, cy)) {
      const auto [sx, sy] = screenshot_point(*latest, cx, cy);
      in_latest = fmt::format(" = ({}, {}) in the latest screenshot", sx, sy);
    }
    report += fmt::format("Cursor: physical ({}, {}){}\n", cx, cy, in_latest);
  }
  if (latest) report += fmt::format("Latest: {}\n", describe_screenshot(*latest));
  for (const std::string& note : info.notes)
    report += fmt::format("Note: {}\n", note);
  return tools::tool_text(report);
}

std::expected<ToolOutput, std::string> cursor_position(const ComputerTool& tool,
                                                       const std::stop_token& token) {
  // Here an unreadable cursor fails the action with the job's text, unlike in screen_info, because
  // there is nothing else to answer.
  const auto [cx, cy] = TRY(tool.jobs().run(&DesktopBackend::get_cursor, token));
  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  if (latest && inside_captured(*latest, cx, cy)) {
    const auto [sx, sy] = screenshot_point(*latest, cx, cy);
    return tools::tool_text(
        fmt::format("Cursor at ({}, {}) in the latest screenshot (physical ({}, {})).", sx, sy, cx, cy));
  }
  return tools::tool_text(fmt::format("Cursor at physical ({}, {}), outside the latest screenshot.", cx, cy));
}

std::expected<ToolOutput, std::string> wait_action(const ComputerTool& tool, const action::Wait& wait,
                                                   const std::stop_token& token) {
  // A stop during the requested wait is an error. Once the wait is over, a stop in the settle
  // delay only adds a note to the text.
  if (!sleep_or_stop(*tool.runtime().clock, std::chrono::milliseconds(wait.ms), token))
    return std::unexpected(std::string(kCancelled));
  return settle_and_observe(fmt::format("waited {} ms", wait.ms), tool, token);
}

}  // namespace

ToolOutput observe_action(const ComputerTool& tool, const ComputerAction& action, std::stop_token token) {
  return output_of(
      std::visit(base::Overloaded{
                     [&](const action::Screenshot& shot) { return screenshot_action(tool, shot, token); },
                     [&](const action::ScreenInfo&) { return screen_info(tool, token); },
                     [&](const action::CursorPosition&) { return cursor_position(tool, token); },
                     [&](const action::Wait& wait) { return wait_action(tool, wait, token); },
                     [&](const auto&) -> std::expected<ToolOutput, std::string> {
                       // The generic lambda takes the alternatives without a lambda of their own.
                       // It spells out its return type because std::visit needs the same one from
                       // each lambda, and a bare std::unexpected would be deduced differently.
                       return std::unexpected(std::string("not an observing action"));
                     },
                 },
                 action));
}

ToolOutput settle_and_observe(std::string text, const ComputerTool& tool, std::stop_token token) {
  const records::ComputerConfig& config = tool.config();
  if (!config.step_mode) return tools::tool_text(text);
  // The limit is applied while the value is still unsigned, before it becomes a signed duration,
  // so a huge setting cannot turn negative. A setting of 10000 sleeps 2000 ms.
  const std::chrono::milliseconds settle(
      std::min<std::uint64_t>(config.settle_ms, static_cast<std::uint64_t>(kMaxSettle.count())));
  if (!sleep_or_stop(*tool.runtime().clock, settle, token))
    return tools::tool_text(fmt::format("{}\n(stopped before the screenshot)", text));
  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  // Following the latest screenshot keeps the view on the monitor in use, even if the configured
  // one differs. The capture covers the whole monitor, also when the latest screenshot was only a
  // region.
  const std::uint64_t monitor = latest ? latest->monitor_index : config.monitor;
  auto shot = capture_latest(tool, monitor, std::nullopt, token);
  // The action itself is already done by now, so a failed capture is reported beside its text and
  // not as an error.
  if (!shot) return tools::tool_text(fmt::format("{}\n(screenshot failed: {})", text, shot.error()));
  return screenshot_output(tool, text, *shot);
}

std::expected<ScreenshotInfo, std::string> capture_latest(const ComputerTool& tool,
                                                          std::uint64_t monitor_index,
                                                          std::optional<records::ScreenRect> region,
                                                          std::stop_token token) {
  auto shot = tool.jobs().capture_job(tool.config(), monitor_index, region, std::move(token));
  // Stored on success only: after a failure the previous screenshot stays the reference for
  // regions and cursor positions.
  if (shot) tool.remember_screenshot(*shot);
  return shot;
}

ToolOutput screenshot_output(const ComputerTool& tool, std::optional<std::string_view> leading,
                             const ScreenshotInfo& info) {
  std::string text = leading ? fmt::format("{}\n", *leading) : std::string();
  text += describe_screenshot(info);
  const double scale = tool.monitor_scale(info.monitor_index);
  // The tolerance hides rounding in the capture size: 201 pixels captured for a monitor 200 wide
  // give 1.005 and no note, while 250 give 1.25 and the note.
  if (std::abs(scale - 1.0) > 0.01) text += fmt::format(" (display scaling \u00d7{:.2f} corrected)", scale);
  ToolOutput output;
  output.parts.emplace_back(records::part::Text{std::move(text)});
  output.parts.emplace_back(
      records::part::Image{info.mime, info.data_b64, info.encoded_width, info.encoded_height});
  return output;
}

bool sleep_or_stop(base::runtime::MonotonicClock& clock, std::chrono::nanoseconds duration,
                   std::stop_token token) {
  return base::runtime::sleep_for(clock, duration, std::move(token)).has_value();
}

// Takes the offset from the rectangle's origin and scales it by image size over captured size,
// separately for each axis. Only the upper end is limited, so the caller has to make sure the
// point is inside the rectangle, as inside_captured does.
std::pair<std::int32_t, std::int32_t> screenshot_point(const ScreenshotInfo& info, std::int32_t x,
                                                       std::int32_t y) {
  const records::ScreenRect& r = info.captured_rect;
  // The lower bound of 1 avoids a division by zero for an empty rectangle.
  const double sx = static_cast<double>(info.width) / std::max<std::uint32_t>(r.w, 1);
  const double sy = static_cast<double>(info.height) / std::max<std::uint32_t>(r.h, 1);
  const std::int32_t px = round_to_i32((static_cast<double>(x) - r.x) * sx);
  const std::int32_t py = round_to_i32((static_cast<double>(y) - r.y) * sy);
  const auto last_x = static_cast<std::int64_t>(std::max<std::uint32_t>(info.width, 1)) - 1;
  const auto last_y = static_cast<std::int64_t>(std::max<std::uint32_t>(info.height, 1)) - 1;
  // Rounding can step past the last pixel: at half scale, physical x = 2559 gives 1279.5, which
  // rounds to 1280 in an image whose last column is 1279.
  return {static_cast<std::int32_t>(std::min<std::int64_t>(px, last_x)),
          static_cast<std::int32_t>(std::min<std::int64_t>(py, last_y))};
}

}  // namespace tolvar::computer_use
