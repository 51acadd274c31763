#pragma once
// computer_call: one `computer` tool call, from the raw arguments to the output the model receives.
//
// The call parses its arguments, takes the application-wide action lock (so one computer call of any run
// acts at a time), hands an observing action (screenshot, screen_info, cursor_position, wait) to
// observe_action (computer_observe.h), and for a control action runs the refusals in a fixed order (no
// input in this session, an elevated foreground window, the user took the mouse over, coordinates that
// do not map, a point on one of this program's own windows) before it carries the action out and
// returns its text with a fresh screenshot. Every problem is an error output for the model; the call
// never fails otherwise.
//
// Held input: what an action holds while it works (a click's modifiers, a drag's button, a combo) it
// lets go of before it returns, also when it fails or is stopped (held_input.h). A control call that
// fails, or that ends with its stop token stopped (the run was stopped, the call timed out, the
// emergency stop), also releases all held keys and buttons before it returns. Its input jobs are waited
// for to their end, so no press of an abandoned call lands after that release.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "computer-use/computer_action.h"
#include "computer-use/computer_tool.h"
#include "computer-use/coordinates.h"
#include "computer-use/desktop_backend.h"
#include "computer-use/screenshot_info.h"
#include "tools/tool_context.h"
#include "tools/tool_output.h"

namespace tolvar::computer_use {

/// The pause reason the takeover guard sets on the run's gate.
inline constexpr std::string_view kTakeoverPauseReason = "You moved the mouse \u2014 agent paused.";
/// Steps of a drag and the pause before each.
inline constexpr int kDragSteps = 12;
inline constexpr std::chrono::milliseconds kDragStepPause{15};
/// The most characters one typing job sends.
inline constexpr std::size_t kTypeChunkChars = 24;
/// The longest a call waits for the keyboard to make room for its text or keys, and for the window to
/// read what was typed of a text, before it answers (the backend tells how soon to ask again, as long as
/// waiting may help).
inline constexpr std::chrono::seconds kTypingWaitLimit{30};

/// Runs one call of `tool` (see above). `context` gives the run's pause gate; `token` is the call's
/// stop token.
[[nodiscard]] tools::ToolOutput computer_call(const ComputerTool& tool, base::json::Value args,
                                              const tools::ToolContext& context, std::stop_token token);

/// Carries out a control action whose target points were mapped to `points` (physical, in the order
/// of action_points); `monitor_suffix` ends most result texts. Success with the action's result text, or
/// failure with the failure text (presses that a failure leaves behind are the caller's to release). Fails
/// with "not a control action" for an observing action.
[[nodiscard]] std::expected<std::string, std::string> perform_action(const ComputerTool& tool,
                                                                     const ComputerAction& action,
                                                                     const std::vector<PhysicalPoint>& points,
                                                                     std::string_view monitor_suffix,
                                                                     std::stop_token token);

/// The program's own window a physical point falls on: a listed window titled exactly "Tolvar Agent HUD"
/// that contains it, or else the frontmost listed window that contains it when that one is marked
/// `own`. None when the point is free.
[[nodiscard]] std::optional<WindowInfo> own_window_at(const std::vector<WindowInfo>& windows,
                                                      PhysicalPoint point);

/// The sensitive-window reason for the foreground window: its title, a space and its program name,
/// lower-cased, searched for each pattern (trimmed and lower-cased; blank ones skipped); the first match
/// gives `sensitive window "{title}" (matches "{pattern}")`.
[[nodiscard]] std::optional<std::string> sensitive_window_reason(const WindowInfo& foreground,
                                                                 const std::vector<std::string>& patterns);

}  // namespace tolvar::computer_use
