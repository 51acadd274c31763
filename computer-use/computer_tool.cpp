/*
 * Builds the definition of the `computer` tool that the model is offered and keeps the small
 * mutable state its calls share. The description is put together from fixed sentences and the
 * backend's notes, while small helpers each return one JSON Schema fragment for the arguments. The
 * tool object is mostly a front: previews, calls and time limits go to free functions that receive
 * the tool itself or the raw arguments. The state accessors each take the one mutex for a single
 * copy or replacement, so two of them called in a row may see different states.
 */
#include "computer-use/computer_tool.h"

#include <cassert>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/char_boundary.h"
#include "computer-use/computer_action.h"
#include "computer-use/computer_call.h"
#include "computer-use/computer_preview.h"

namespace tolvar::computer_use {
namespace {

using base::json::Value;

// The fragments form running text in a fixed order. This one ends without a full stop because
// either the step-mode clause, which opens with a comma, or the key-combo text, which opens with a
// full stop, continues it.
constexpr std::string_view kIntroduction =
    "Control the user's desktop. Take a screenshot first; screenshots are downscaled and every coordinate "
    "you "
    "give is in pixels of the LATEST screenshot (a `region` screenshot zooms in and becomes the reference). "
    "Control actions need the user's approval unless allowed";
constexpr std::string_view kStepMode = ", and each one returns a fresh screenshot after a short settle delay";
// The doubled backslash puts a backslash and the letter n into the text, so the model reads the
// escape itself and not a line break.
constexpr std::string_view kKeysAndHud =
    ". Key combos use xdotool names (ctrl+shift+t, Return, alt+F4, super). `type` sends text as typed; a "
    "trailing \\n presses Enter. Never click the \"Tolvar Agent HUD\" window: it is the user's control "
    "panel.";

Value described(Value schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

Value typed(std::string_view type) {
  Value schema = Value::object();
  schema["type"] = type;
  return schema;
}

// Equal lower and upper limits fix the length: a length of 4 admits arrays of precisely four
// items. The items are "number" and not "integer", so fractional pixels pass the schema.
Value number_list(std::size_t length, std::string_view description) {
  Value schema = typed("array");
  schema["items"] = typed("number");
  schema["minItems"] = length;
  schema["maxItems"] = length;
  return described(std::move(schema), description);
}

// Both bounds are inclusive. Without a maximum the key is left out altogether, which is how
// `monitor` stays open at the top.
Value integer_in(std::uint64_t minimum, std::optional<std::uint64_t> maximum, std::string_view description) {
  Value schema = typed("integer");
  schema["minimum"] = minimum;
  if (maximum) schema["maximum"] = *maximum;
  return described(std::move(schema), description);
}

// The array is created before the loop, so an empty list still gives an empty JSON array.
Value one_of(std::vector<std::string_view> values) {
  Value schema = typed("string");
  schema["enum"] = Value::array();
  for (std::string_view value : values)
    schema["enum"].push_back(value);
  return schema;
}

// Only `action` is required, and nothing here ties an argument to an action. One range serves both
// users of `ms`, so 7000 passes the schema for `hold_key` too; its limit of 5000 appears only in
// the description.
Value parameters() {
  Value properties = Value::object();
  // The names come from the shared action list, so a name added there is offered here without
  // another edit.
  properties["action"] = one_of({std::begin(kActionNames), std::end(kActionNames)});
  properties["coordinate"] = number_list(2, "[x, y] in pixels of the latest screenshot");
  properties["start_coordinate"] = number_list(2, "Drag start [x, y] (default: the cursor)");
  properties["text"] = described(
      typed("string"),
      "Text for `type`; for `key`/`hold_key` the combo; for clicks optional modifiers (shift, ctrl\u2026)");
  properties["combo"] =
      described(typed("string"),
                "Key combo(s) for `key`/`hold_key`, space-separated sequence allowed: \"ctrl+a Delete\"");
  properties["direction"] = one_of({"up", "down", "left", "right"});
  properties["amount"] = integer_in(1, 20, "Scroll clicks (default 3)");
  properties["ms"] = integer_in(0, 10000, "Duration for `wait` (default 1000) and `hold_key` (\u2264 5000)");
  properties["monitor"] = integer_in(0, std::nullopt, "Monitor index for `screenshot` (0 = primary)");
  properties["region"] = number_list(4, "[x, y, w, h] of the latest screenshot to zoom into");
  Value schema = typed("object");
  schema["properties"] = std::move(properties);
  schema["required"] = Value::array({"action"});
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace

ComputerTool::ComputerTool(std::shared_ptr<DesktopHandle> desktop, records::ComputerConfig config,
                           ComputerRuntime runtime)
    : m_config(std::move(config)), m_desktop(std::move(desktop)), m_runtime(runtime) {
  // Reads the members because the `desktop` parameter has already been moved from. An assert
  // vanishes in builds with NDEBUG, so the caller has to keep this precondition.
  assert(m_desktop && m_desktop->backend && "a computer tool needs the desktop");
}

records::ToolSpec ComputerTool::spec() const {
  return computer_tool_description(m_config, m_desktop->backend->describe_backend());
}

std::expected<tools::ToolPreview, std::string> ComputerTool::assess(const base::json::Value& args,
                                                                    const tools::ToolContext&) const {
  return prepare_action(*this, args);
}

tools::ToolOutput ComputerTool::invoke(base::json::Value args, const tools::AssessedTarget&,
                                       const tools::ToolContext& context, std::stop_token token) const {
  return computer_call(*this, std::move(args), context, std::move(token));
}

tools::ToolTimeout ComputerTool::timeout(const base::json::Value& args) const {
  return computer_timeout(args);
}

// The copy is finished before the lock is released. Use this instead of the single getters when
// several fields must belong to the same moment.
ComputerToolState ComputerTool::state() const {
  std::lock_guard lock(m_state_mutex);
  return m_state;
}

std::optional<ScreenshotInfo> ComputerTool::latest_screenshot() const {
  std::lock_guard lock(m_state_mutex);
  return m_state.latest_screenshot;
}

std::optional<PhysicalPoint> ComputerTool::agent_cursor() const {
  std::lock_guard lock(m_state_mutex);
  return m_state.agent_cursor;
}

double ComputerTool::monitor_scale(std::uint64_t monitor_index) const {
  std::lock_guard lock(m_state_mutex);
  // Looks the monitor up with `find`, since indexing the map would add an entry for a monitor that
  // was never captured.
  auto found = m_state.monitor_scales.find(monitor_index);
  return found == m_state.monitor_scales.end() ? 1.0 : found->second;
}

void ComputerTool::remember_screenshot(ScreenshotInfo info) const {
  std::lock_guard lock(m_state_mutex);
  // The scale is read before `info` is moved from on the next line. Both writes share one lock, so
  // no reader sees the new screenshot beside the old scale of its monitor.
  m_state.monitor_scales[info.monitor_index] = info.capture_scale;
  m_state.latest_screenshot = std::move(info);
}

void ComputerTool::set_agent_cursor(PhysicalPoint point) const {
  std::lock_guard lock(m_state_mutex);
  m_state.agent_cursor = point;
}

void ComputerTool::clear_agent_cursor() const {
  std::lock_guard lock(m_state_mutex);
  m_state.agent_cursor.reset();
}

std::shared_ptr<ComputerTool> new_computer_tool(std::shared_ptr<DesktopHandle> desktop,
                                                records::ComputerConfig config, ComputerRuntime runtime) {
  return std::make_shared<ComputerTool>(std::move(desktop), std::move(config), runtime);
}

records::ToolSpec computer_tool_description(const records::ComputerConfig& settings,
                                            const records::ComputerInfo& info) {
  std::string description(kIntroduction);
  if (settings.step_mode) description += kStepMode;
  description += kKeysAndHud;
  // One capability below full is enough to add the notes. With full support they are dropped, and
  // with an empty list the sentence ends after its colon.
  if (info.screenshot != records::SupportLevel::Full || info.input != records::SupportLevel::Full)
    description += fmt::format(" Limits on this computer: {}", fmt::join(info.notes, " "));
  return records::ToolSpec{"computer", std::move(description), parameters()};
}

// The division is between integers, so only full groups of 20 count: 39 characters add 1 second
// and 40 add 2.
tools::ToolTimeout computer_timeout(const base::json::Value& args) {
  std::chrono::seconds limit = kComputerTimeout;
  if (args.is_object()) {
    auto text = args.find("text");
    // The type test has to come first, as `get_ref` needs a value that really holds a string. A
    // number under `text` leaves the base limit unchanged.
    if (text != args.end() && text->is_string())
      limit += std::chrono::seconds(base::text::count_scalars(text->get_ref<const std::string&>()) / 20);
  }
  return limit;
}

}  // namespace tolvar::computer_use
