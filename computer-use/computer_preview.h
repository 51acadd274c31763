#pragma once
// prepare_action: the computer tool's assessment of one call, for the approval decision and the question
// the user may be asked.
//
// Observing actions are read-only, grantable by their action name. Control actions are class control
// (never covered by session or always-allow grants); they ask when `confirm_each_action` is on, and they
// carry a hard-guard reason when a sensitive window is in front or a target point lies on one of this
// program's own windows (for a click, scroll or press without a point: the pointer's position). Observing
// actions are judged without contacting the desktop.
//
// For a control action the preview shows the latest screenshot (taking one first when the tool has
// none), the target points in screenshot and physical pixels, the keys, the text to type and notes
// (limits of the session, an elevated foreground window, points outside the screenshot, a zoomed region).
// It never sends input and does not take the action lock.

#include <expected>
#include <string>

#include "base/json/value.h"
#include "computer-use/computer_tool.h"
#include "tools/tool.h"

namespace tolvar::computer_use {

/// The preview of a call with `args`; fails with the parser's text.
[[nodiscard]] std::expected<tools::ToolPreview, std::string> prepare_action(const ComputerTool& tool,
                                                                            const base::json::Value& args);

}  // namespace tolvar::computer_use
