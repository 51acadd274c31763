#include "computer-use/computer_preview.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "computer-use/computer_action.h"
#include "computer-use/computer_call.h"
#include "computer-use/computer_observe.h"
#include "computer-use/coordinates.h"
#include "computer-use/rounding.h"

namespace tolvar::computer_use {
namespace {

constexpr std::string_view kNoInputNote = "This session cannot send input; the action will fail.";
constexpr std::string_view kRegionNote = "Coordinates refer to a zoomed region screenshot.";
constexpr std::string_view kHudReason = "the target is inside the Tolvar Agent HUD";
constexpr std::size_t kPartialNotes = 2;

bool is_region(const ScreenshotInfo& info) {
  return info.captured_rect != info.monitor_rect;
}

// The hard-guard reason of input at `point` when it falls on one of our own windows.
std::optional<std::string> own_window_reason(const std::vector<WindowInfo>& windows, PhysicalPoint point) {
  const std::optional<WindowInfo> own = own_window_at(windows, point);
  if (!own) return std::nullopt;
  if (own->title == kHudWindowTitle) return std::string(kHudReason);
  return fmt::format("the target is inside the Tolvar Agent window \"{}\"", own->title);
}

}  // namespace

std::expected<tools::ToolPreview, std::string> prepare_action(const ComputerTool& tool,
                                                              const base::json::Value& args) {
  auto parsed = parse_action(args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const ComputerAction& action = *parsed;
  const std::string name(action_name(action));
  const records::ComputerConfig& config = tool.config();
  const DesktopJobs jobs = tool.jobs();

  tools::ToolPreview preview;
  tools::ToolAssessment& assessment = preview.assessment;
  assessment.tool = "computer";
  assessment.outside_workspace = false;
  preview.summary = describe_action(action);
  records::approval_detail::Computer detail{.action = name, .params = args};

  if (is_observing(action)) {
    assessment.permission_class = records::PermissionClass::ReadOnly;
    assessment.qualifier = "observe";
    assessment.grant_key = name;
    // Observing sends nothing, so it is judged without a look at the desktop: a sensitive window (our
    // own main window among them, in front right after Send) turns only control actions into questions.
    preview.detail = std::move(detail);
    return preview;
  }

  assessment.permission_class = records::PermissionClass::Control;
  assessment.qualifier = "control";
  std::vector<std::string> notes;
  const records::ComputerInfo info = tool.desktop().backend->describe_backend();
  if (info.input == records::SupportLevel::Partial) {
    const std::size_t copied = std::min(info.notes.size(), kPartialNotes);
    notes.insert(notes.end(), info.notes.begin(), info.notes.begin() + static_cast<std::ptrdiff_t>(copied));
  } else if (info.input == records::SupportLevel::NoSupport) {
    notes.emplace_back(kNoInputNote);
  }
  if (config.confirm_each_action) assessment.ask_reason = "Confirm each action is on";

  // The question shows a screenshot: take one when the tool has none yet. A failure only leaves the
  // question without a picture.
  if (!tool.latest_screenshot() && info.screenshot != records::SupportLevel::NoSupport)
    (void)capture_latest(tool, config.monitor, std::nullopt, {});

  const WindowSnapshot snapshot = jobs.window_snapshot_job({}).value_or(WindowSnapshot{});
  // A release only gives control back, into whatever window: a sensitive one is no reason to ask.
  if (snapshot.foreground && !is_release(action)) {
    assessment.hard_guard = sensitive_window_reason(*snapshot.foreground, config.sensitive_windows);
    if (snapshot.foreground->elevated.value_or(false))
      notes.push_back(
          fmt::format("The foreground window \"{}\" runs elevated; this input will not be sent to it.",
                      snapshot.foreground->title));
  }

  // A click, scroll or press without a point lands where the pointer is now.
  if (acts_at_cursor(action)) {
    if (const auto cursor = jobs.run(&DesktopBackend::get_cursor, {})) {
      if (auto reason = own_window_reason(snapshot.windows, PhysicalPoint{cursor->first, cursor->second}))
        assessment.hard_guard = reason;
    }
  }

  const std::optional<ScreenshotInfo> latest = tool.latest_screenshot();
  if (latest) {
    for (const ActionPoint& point : action_points(action)) {
      const std::optional<PhysicalPoint> physical = screenshot_to_physical(*latest, point.x, point.y);
      if (!physical) {
        notes.push_back(fmt::format("({}, {}) is outside the screenshot; the action will fail.",
                                    rounded_text(point.x), rounded_text(point.y)));
        continue;
      }
      detail.points.push_back(records::ApprovalPoint{.x = round_to_i32(point.x),
                                                     .y = round_to_i32(point.y),
                                                     .phys_x = physical->x,
                                                     .phys_y = physical->y});
      if (auto reason = own_window_reason(snapshot.windows, *physical)) assessment.hard_guard = reason;
    }
    if (is_region(*latest)) notes.emplace_back(kRegionNote);
    detail.image = records::PreviewImage{.mime = latest->mime,
                                         .data_b64 = latest->data_b64,
                                         .width = latest->encoded_width,
                                         .height = latest->encoded_height};
    detail.monitor = fmt::format("{} \"{}\"", latest->monitor_index, latest->monitor_name);
  }
  if (const auto* type = std::get_if<action::TypeText>(&action)) detail.text = type->text;
  detail.keys = action_keys(action);
  detail.notes = std::move(notes);
  preview.detail = std::move(detail);
  return preview;
}

}  // namespace tolvar::computer_use
