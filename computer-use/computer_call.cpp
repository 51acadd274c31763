#include "computer-use/computer_call.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/runtime/sleep.h"
#include "base/text/case.h"
#include "base/text/char_boundary.h"
#include "base/text/white_space.h"
#include "computer-use/rounding.h"

namespace tolvar::computer_use {
namespace {

using tools::ToolOutput;
using Performed = std::expected<std::string, std::string>;

bool contains(const WindowInfo& window, PhysicalPoint point) {
  const std::int64_t x = point.x;
  const std::int64_t y = point.y;
  return window.x <= x && x < std::int64_t{window.x} + window.width && window.y <= y &&
         y < std::int64_t{window.y} + window.height;
}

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
    case records::SupportLevel::NoSupport:
      break;
  }
  return "None";
}

std::string physical_suffix(const std::vector<PhysicalPoint>& points) {
  if (points.empty()) return "";
  return fmt::format(" \u2192 physical ({}, {})", points.front().x, points.front().y);
}

// Presses `keys` in their order (down) or releases them in reverse order.
std::expected<void, std::string> send_keys(const DesktopJobs& jobs, std::vector<Key> keys, bool down) {
  if (!down) std::reverse(keys.begin(), keys.end());
  return jobs.keys_job(std::move(keys), down);
}

// Moves the pointer and remembers that the agent left it there.
std::expected<void, std::string> move_and_record(const ComputerTool& tool, const DesktopJobs& jobs,
                                                 PhysicalPoint point) {
  if (auto moved = jobs.move_job(point.x, point.y); !moved) return moved;
  tool.set_agent_cursor(point);
  return {};
}

// Types `text` in chunks of at most 24 characters, tabs and line feeds as key taps, carriage returns
// skipped; the token is looked at before each chunk and tap.
Performed type_text(const DesktopJobs& jobs, std::string_view text, const std::stop_token& token) {
  std::string chunk;
  std::size_t chunk_chars = 0;
  std::size_t typed = 0;
  auto flush = [&](std::optional<Key> special) -> std::expected<void, std::string> {
    if (token.stop_requested())
      return std::unexpected(fmt::format("stopped after typing {} characters", typed));
    if (!chunk.empty()) {
      if (auto sent = jobs.type_job(std::exchange(chunk, std::string())); !sent) return sent;
      typed += std::exchange(chunk_chars, 0);
    }
    if (special) {
      if (auto tapped = jobs.tap_job(*special); !tapped) return tapped;
      ++typed;
    }
    return {};
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t next = base::text::ceil_char_boundary(text, at + 1);
    const std::string_view character = text.substr(at, next - at);
    const bool last = next >= text.size();
    at = next;
    if (character == "\r") continue;
    if (character == "\t" || character == "\n") {
      if (auto flushed = flush(character == "\t" ? Key{.kind = KeyKind::Tab} : Key{.kind = KeyKind::Enter});
          !flushed)
        return std::unexpected(std::move(flushed.error()));
      continue;
    }
    chunk += character;
    ++chunk_chars;
    if (chunk_chars == kTypeChunkChars || last) {
      if (auto flushed = flush(std::nullopt); !flushed) return std::unexpected(std::move(flushed.error()));
    }
  }
  // A text that ends in carriage returns leaves its last chunk pending.
  if (!chunk.empty()) {
    if (auto flushed = flush(std::nullopt); !flushed) return std::unexpected(std::move(flushed.error()));
  }
  return fmt::format("typed {} characters{}", typed, text.ends_with('\n') ? " (ending with Enter)" : "");
}

Performed drag(const ComputerTool& tool, const DesktopJobs& jobs, const action::Drag& drag,
               const std::vector<PhysicalPoint>& points, std::string_view description,
               std::string_view monitor_suffix, const std::stop_token& token) {
  PhysicalPoint start;
  PhysicalPoint end;
  if (drag.from) {
    start = points.at(0);
    end = points.at(1);
  } else {
    end = points.at(0);
    auto cursor = jobs.cursor_job(token);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    start = PhysicalPoint{cursor->first, cursor->second};
  }
  if (auto moved = move_and_record(tool, jobs, start); !moved)
    return std::unexpected(std::move(moved.error()));
  if (auto down = jobs.left_down_job(); !down) return std::unexpected(std::move(down.error()));
  // From here the button is down and is released whatever happens; a stop ends the movement at once,
  // since every further step would drag on behalf of a call nobody waits for.
  std::optional<std::string> move_failure;
  for (int step = 1; step <= kDragSteps; ++step) {
    if (!sleep_or_stop(*tool.runtime().clock, kDragStepPause, token)) {
      move_failure = "stopped";
      break;
    }
    const double fraction = static_cast<double>(step) / kDragSteps;
    const PhysicalPoint at{
        saturate_i32(std::int64_t{start.x} +
                     round_to_i32((static_cast<double>(end.x) - static_cast<double>(start.x)) * fraction)),
        saturate_i32(std::int64_t{start.y} +
                     round_to_i32((static_cast<double>(end.y) - static_cast<double>(start.y)) * fraction))};
    if (auto moved = move_and_record(tool, jobs, at); !moved) {
      move_failure = std::move(moved.error());
      break;
    }
  }
  if (auto up = jobs.left_up_job(); !up) return std::unexpected(std::move(up.error()));
  if (move_failure) return std::unexpected(std::move(*move_failure));
  return fmt::format("{} (physical ({}, {}) \u2192 ({}, {})){}", description, start.x, start.y, end.x, end.y,
                     monitor_suffix);
}

ToolOutput screenshot_action(const ComputerTool& tool, const action::Screenshot& shot,
                             const std::stop_token& token) {
  std::expected<ScreenshotInfo, std::string> taken;
  if (!shot.region) {
    taken = capture_latest(tool, shot.monitor.value_or(tool.config().monitor), std::nullopt, token);
  } else {
    const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
    if (!latest)
      return tools::tool_error("`region` refers to the latest screenshot; take a full screenshot first");
    if (shot.monitor && *shot.monitor != latest->monitor_index)
      return tools::tool_error(
          "`region` refers to the latest screenshot's monitor; omit `monitor` or take a full screenshot of "
          "the "
          "other monitor first");
    const ActionRegion& r = *shot.region;
    const std::optional<records::ScreenRect> rect = map_region(*latest, r.x, r.y, r.w, r.h);
    if (!rect) return tools::tool_error("`region` lies outside the latest screenshot");
    taken = capture_latest(tool, latest->monitor_index, rect, token);
  }
  if (!taken) return tools::tool_error(std::move(taken.error()));
  return screenshot_output(tool, std::nullopt, *taken);
}

ToolOutput screen_info(const ComputerTool& tool, const std::stop_token& token) {
  const records::ComputerInfo info = tool.desktop().backend->describe_backend();
  auto queried = tool.jobs().monitors_and_cursor_job(token);
  if (!queried) return tools::tool_error(std::move(queried.error()));
  std::string backend_line = fmt::format("Backend: {} (screenshots: {}, input: {})\n", info.backend,
                                         level_name(info.screenshot), level_name(info.input));
  for (std::size_t at = backend_line.find("Full"); at != std::string::npos;
       at = backend_line.find("Full", at))
    backend_line.replace(at, 4, "full");
  std::string report = std::move(backend_line);
  if (!queried->monitors) {
    report += fmt::format("Monitors: unavailable ({})\n", queried->monitors.error());
  } else {
    report += "Monitors (physical pixels):\n";
    for (const records::MonitorInfo& m : *queried->monitors)
      report +=
          fmt::format("  {} \"{}\" {}\u00d7{} at ({}, {}), scale factor {}{}\n", m.index, m.name, m.rect.w,
                      m.rect.h, m.rect.x, m.rect.y, m.scale_factor, m.primary ? ", primary" : "");
  }
  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  if (queried->cursor) {
    const auto [cx, cy] = *queried->cursor;
    std::string in_latest;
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

ToolOutput cursor_position(const ComputerTool& tool, const std::stop_token& token) {
  auto cursor = tool.jobs().cursor_job(token);
  if (!cursor) return tools::tool_error(std::move(cursor.error()));
  const auto [cx, cy] = *cursor;
  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  if (latest && inside_captured(*latest, cx, cy)) {
    const auto [sx, sy] = screenshot_point(*latest, cx, cy);
    return tools::tool_text(
        fmt::format("Cursor at ({}, {}) in the latest screenshot (physical ({}, {})).", sx, sy, cx, cy));
  }
  return tools::tool_text(fmt::format("Cursor at physical ({}, {}), outside the latest screenshot.", cx, cy));
}

ToolOutput wait_action(const ComputerTool& tool, const action::Wait& wait, const std::stop_token& token) {
  if (!sleep_or_stop(*tool.runtime().clock, std::chrono::milliseconds(wait.ms), token))
    return tools::tool_error(std::string(kCancelled));
  return settle_and_observe(fmt::format("waited {} ms", wait.ms), tool, token);
}

// The refusals of a control action, in order; the mapped target points when none applies.
std::expected<std::vector<PhysicalPoint>, std::string> check_control(const ComputerTool& tool,
                                                                     const ComputerAction& action,
                                                                     const tools::ToolContext& context,
                                                                     const std::stop_token& token) {
  const DesktopJobs jobs = tool.jobs();
  const records::ComputerInfo info = tool.desktop().backend->describe_backend();
  if (info.input == records::SupportLevel::NoSupport)
    return std::unexpected(
        fmt::format("Computer control is unavailable: {}",
                    info.notes.empty() ? "this session cannot send input" : info.notes.front()));

  // Without a snapshot the checks that need one pass; a stopped call is refused before any input below.
  const WindowSnapshot snapshot = jobs.window_snapshot_job(token).value_or(WindowSnapshot{});
  if (snapshot.foreground && snapshot.foreground->elevated.value_or(false))
    return std::unexpected(fmt::format(
        "The foreground window \"{}\" runs elevated (as root or another user). Input to it is not sent, so "
        "the action was not performed. Ask the user to do this step.",
        snapshot.foreground->title));

  // Where the pointer is now; read once, for the takeover guard and for an action that acts there.
  std::optional<std::expected<CursorPos, std::string>> cursor_read;
  auto cursor_now = [&]() -> const std::expected<CursorPos, std::string>& {
    if (!cursor_read) cursor_read = jobs.cursor_job(token);
    return *cursor_read;
  };
  if (tool.config().takeover_guard && info.takeover_guard) {
    const std::optional<PhysicalPoint> agent = tool.agent_cursor();
    const auto& cursor = cursor_now();
    if (cursor && agent) {
      const double dx = static_cast<double>(cursor->first) - agent->x;
      const double dy = static_cast<double>(cursor->second) - agent->y;
      if (std::sqrt(dx * dx + dy * dy) > static_cast<double>(tool.config().takeover_px)) {
        tool.clear_agent_cursor();
        // Copies of a gate refer to the run's one gate.
        tools::PauseGate gate = context.pause;
        (void)gate.pause_if_running(std::string(kTakeoverPauseReason));
        return std::unexpected(std::string(
            "The user moved the mouse, so the run is paused. After the user resumes, take a new screenshot "
            "before acting."));
      }
    }
  }

  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  std::vector<PhysicalPoint> points;
  for (const ActionPoint& point : action_points(action)) {
    auto mapped = point_to_physical(latest, point.x, point.y);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    points.push_back(*mapped);
  }
  // A click, scroll or press without a point lands where the pointer is, so that is where it is judged;
  // a pointer that cannot be read skips the check, as a missing window list does.
  std::vector<PhysicalPoint> judged = points;
  if (acts_at_cursor(action)) {
    if (const auto& at = cursor_now()) judged.push_back(PhysicalPoint{at->first, at->second});
  }
  for (const PhysicalPoint& point : judged) {
    const std::optional<WindowInfo> own = own_window_at(snapshot.windows, point);
    if (!own) continue;
    if (own->title == kHudWindowTitle)
      return std::unexpected(
          fmt::format("refused: physical ({}, {}) is inside the Tolvar Agent HUD, the user's control panel",
                      point.x, point.y));
    return std::unexpected(
        fmt::format("refused: physical ({}, {}) is inside the Tolvar Agent window \"{}\", which the agent "
                    "must not operate",
                    point.x, point.y, own->title));
  }
  return points;
}

ToolOutput control_action(const ComputerTool& tool, const ComputerAction& action,
                          const tools::ToolContext& context, const std::stop_token& token) {
  auto points = check_control(tool, action, context, token);
  if (!points) return tools::tool_error(std::move(points.error()));
  // An abandoned call sends nothing.
  if (token.stop_requested()) return tools::tool_error(std::string(kCancelled));
  const std::string suffix = monitor_suffix(tool.latest_screenshot());
  const DesktopJobs jobs = tool.jobs();
  Performed performed = perform_action(tool, action, *points, suffix, token);
  bool released = false;
  if (!performed || token.stop_requested()) {
    (void)jobs.release_all_job();
    released = true;
  }
  if (!performed) return tools::tool_error(std::move(performed.error()));
  ToolOutput output = settle_and_observe(std::move(*performed), tool, token);
  // Stopped while settling: nobody is left to let go of what the action holds (a left_mouse_down).
  if (!released && token.stop_requested()) (void)jobs.release_all_job();
  return output;
}

}  // namespace

ToolOutput computer_call(const ComputerTool& tool, base::json::Value args, const tools::ToolContext& context,
                         std::stop_token token) {
  auto parsed = parse_action(args);
  if (!parsed) return tools::tool_error(std::move(parsed.error()));
  const ComputerAction& action = *parsed;
  std::optional<ActionLock::Guard> held = tool.desktop().action_lock.acquire(token);
  if (!held) return tools::tool_error(std::string(kCancelled));
  return std::visit(base::Overloaded{
                        [&](const action::Screenshot& shot) { return screenshot_action(tool, shot, token); },
                        [&](const action::ScreenInfo&) { return screen_info(tool, token); },
                        [&](const action::CursorPosition&) { return cursor_position(tool, token); },
                        [&](const action::Wait& wait) { return wait_action(tool, wait, token); },
                        [&](const auto&) { return control_action(tool, action, context, token); },
                    },
                    action);
}

Performed perform_action(const ComputerTool& tool, const ComputerAction& action,
                         const std::vector<PhysicalPoint>& points, std::string_view monitor_suffix,
                         std::stop_token token) {
  const DesktopJobs jobs = tool.jobs();
  const std::string description = describe_action(action);
  const std::string_view name = action_name(action);
  auto move_first = [&]() { return move_and_record(tool, jobs, points.at(0)); };
  return std::visit(
      base::Overloaded{
          [&](const action::MouseMove&) -> Performed {
            if (auto moved = move_first(); !moved) return std::unexpected(std::move(moved.error()));
            return fmt::format("{}{}{}", description, physical_suffix(points), monitor_suffix);
          },
          [&](const action::Click& click) -> Performed {
            if (click.at) {
              if (auto moved = move_first(); !moved) return std::unexpected(std::move(moved.error()));
            }
            if (auto pressed = send_keys(jobs, click.modifiers, true); !pressed)
              return std::unexpected(std::move(pressed.error()));
            auto clicked = jobs.click_job(click.button, click.count);
            auto released = send_keys(jobs, click.modifiers, false);
            if (!released) return std::unexpected(std::move(released.error()));
            if (!clicked) return std::unexpected(std::move(clicked.error()));
            return fmt::format("{}{}{}", description, click.at ? physical_suffix(points) : " at the cursor",
                               monitor_suffix);
          },
          [&](const action::Drag& d) -> Performed {
            return drag(tool, jobs, d, points, description, monitor_suffix, token);
          },
          [&](const action::MouseDown& down) -> Performed {
            if (auto pressed = jobs.button_down_job(down.button); !pressed)
              return std::unexpected(std::move(pressed.error()));
            return fmt::format("{} (held until left_mouse_up or E-STOP)", name);
          },
          [&](const action::MouseUp& up) -> Performed {
            if (auto released = jobs.button_up_job(up.button); !released)
              return std::unexpected(std::move(released.error()));
            return std::string(name);
          },
          [&](const action::Scroll& scroll) -> Performed {
            if (scroll.at) {
              if (auto moved = move_first(); !moved) return std::unexpected(std::move(moved.error()));
            }
            if (auto scrolled = jobs.scroll_job(scroll.direction, scroll.amount); !scrolled)
              return std::unexpected(std::move(scrolled.error()));
            return fmt::format("{}{}{}", description, physical_suffix(points), monitor_suffix);
          },
          [&](const action::TypeText& type) -> Performed { return type_text(jobs, type.text, token); },
          [&](const action::PressKeys& keys) -> Performed {
            for (const KeyCombo& combo : keys.combos) {
              if (token.stop_requested()) return std::unexpected(std::string("stopped"));
              if (auto pressed = send_keys(jobs, combo, true); !pressed)
                return std::unexpected(std::move(pressed.error()));
              if (auto released = send_keys(jobs, combo, false); !released)
                return std::unexpected(std::move(released.error()));
            }
            return description;
          },
          [&](const action::HoldKey& hold) -> Performed {
            if (auto pressed = send_keys(jobs, hold.combo, true); !pressed)
              return std::unexpected(std::move(pressed.error()));
            // Stopped or not, the combo is let go now.
            (void)sleep_or_stop(*tool.runtime().clock, std::chrono::milliseconds(hold.ms), token);
            if (auto released = send_keys(jobs, hold.combo, false); !released)
              return std::unexpected(std::move(released.error()));
            return fmt::format("{} for {} ms", description, hold.ms);
          },
          [&](const auto&) -> Performed { return std::unexpected(std::string("not a control action")); },
      },
      action);
}

ToolOutput settle_and_observe(std::string text, const ComputerTool& tool, std::stop_token token) {
  const records::ComputerConfig& config = tool.config();
  if (!config.step_mode) return tools::tool_text(text);
  const std::chrono::milliseconds settle(
      std::min<std::uint64_t>(config.settle_ms, static_cast<std::uint64_t>(kMaxSettle.count())));
  if (!sleep_or_stop(*tool.runtime().clock, settle, token))
    return tools::tool_text(fmt::format("{}\n(stopped before the screenshot)", text));
  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  const std::uint64_t monitor = latest ? latest->monitor_index : config.monitor;
  auto shot = capture_latest(tool, monitor, std::nullopt, token);
  if (!shot) return tools::tool_text(fmt::format("{}\n(screenshot failed: {})", text, shot.error()));
  return screenshot_output(tool, text, *shot);
}

std::expected<ScreenshotInfo, std::string> capture_latest(const ComputerTool& tool,
                                                          std::uint64_t monitor_index,
                                                          std::optional<records::ScreenRect> region,
                                                          std::stop_token token) {
  auto shot = tool.jobs().capture_job(tool.config(), monitor_index, region, std::move(token));
  if (shot) tool.remember_screenshot(*shot);
  return shot;
}

ToolOutput screenshot_output(const ComputerTool& tool, std::optional<std::string_view> leading,
                             const ScreenshotInfo& info) {
  std::string text = leading ? fmt::format("{}\n", *leading) : std::string();
  text += describe_screenshot(info);
  const double scale = tool.monitor_scale(info.monitor_index);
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

std::pair<std::int32_t, std::int32_t> screenshot_point(const ScreenshotInfo& info, std::int32_t x,
                                                       std::int32_t y) {
  const records::ScreenRect& r = info.captured_rect;
  const double sx = static_cast<double>(info.width) / std::max<std::uint32_t>(r.w, 1);
  const double sy = static_cast<double>(info.height) / std::max<std::uint32_t>(r.h, 1);
  const std::int32_t px = round_to_i32((static_cast<double>(x) - r.x) * sx);
  const std::int32_t py = round_to_i32((static_cast<double>(y) - r.y) * sy);
  const auto last_x = static_cast<std::int64_t>(std::max<std::uint32_t>(info.width, 1)) - 1;
  const auto last_y = static_cast<std::int64_t>(std::max<std::uint32_t>(info.height, 1)) - 1;
  return {static_cast<std::int32_t>(std::min<std::int64_t>(px, last_x)),
          static_cast<std::int32_t>(std::min<std::int64_t>(py, last_y))};
}

std::optional<WindowInfo> own_window_at(const std::vector<WindowInfo>& windows, PhysicalPoint point) {
  for (const WindowInfo& window : windows) {
    if (window.title == kHudWindowTitle && contains(window, point)) return window;
  }
  // Only the frontmost window at the point receives the input: one of ours hidden behind another
  // program's window there is not hit.
  for (const WindowInfo& window : windows) {
    if (!contains(window, point)) continue;
    if (window.own) return window;
    break;
  }
  return std::nullopt;
}

std::optional<std::string> sensitive_window_reason(const WindowInfo& foreground,
                                                   const std::vector<std::string>& patterns) {
  const std::string searched =
      base::text::to_lower_unicode(fmt::format("{} {}", foreground.title, foreground.app_name));
  for (const std::string& entry : patterns) {
    const std::string pattern = base::text::to_lower_unicode(base::text::trim_white_space(entry));
    if (pattern.empty()) continue;
    if (searched.find(pattern) != std::string::npos)
      return fmt::format("sensitive window \"{}\" (matches \"{}\")", foreground.title, pattern);
  }
  return std::nullopt;
}

}  // namespace tolvar::computer_use
