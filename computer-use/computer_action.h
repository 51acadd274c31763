#pragma once
// One validated action of the `computer` tool, parsed from the JSON arguments of a call, and the views
// of it that the rest of the tool shares: its name, its target points, its key texts and its one-line
// description.
//
// The parser is pure (no settings, screen state or clock), so the approval preview and the call itself
// parse the same arguments to the same action. It does not rely on the tool's schema having been
// checked: it repeats every check it needs, and decides what the schema cannot say (which argument an
// action needs, defaults, the key-combo syntax, the limits).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "computer-use/keys.h"
#include "computer-use/mouse.h"

namespace tolvar::computer_use {

/// A point in pixels of the latest screenshot: finite and not negative, never rounded by the parser.
struct ActionPoint {
  double x = 0;
  double y = 0;

  bool operator==(const ActionPoint&) const = default;
};

/// A rectangle of the latest screenshot to zoom into, in its pixels: not negative, w and h at least 1.
struct ActionRegion {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  bool operator==(const ActionRegion&) const = default;
};

namespace action {

struct Screenshot {
  std::optional<std::uint64_t> monitor{};
  std::optional<ActionRegion> region{};
  bool operator==(const Screenshot&) const = default;
};
struct ScreenInfo {
  bool operator==(const ScreenInfo&) const = default;
};
struct CursorPosition {
  bool operator==(const CursorPosition&) const = default;
};
struct Wait {
  std::uint64_t ms = 0;
  bool operator==(const Wait&) const = default;
};
struct MouseMove {
  ActionPoint to{};
  bool operator==(const MouseMove&) const = default;
};
/// left_click, right_click, middle_click, double_click and triple_click.
struct Click {
  /// 1, 2 or 3.
  std::uint8_t count = 1;
  MouseButton button = MouseButton::Left;
  /// Held during the click; only Ctrl, Shift, Alt and Super.
  std::vector<Key> modifiers{};
  /// None clicks where the pointer is.
  std::optional<ActionPoint> at{};
  bool operator==(const Click&) const = default;
};
struct Drag {
  ActionPoint to{};
  /// None starts where the pointer is.
  std::optional<ActionPoint> from{};
  bool operator==(const Drag&) const = default;
};
struct MouseDown {
  MouseButton button = MouseButton::Left;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  MouseButton button = MouseButton::Left;
  bool operator==(const MouseUp&) const = default;
};
struct Scroll {
  ScrollDirection direction = ScrollDirection::Down;
  /// Wheel clicks, 1..=20.
  std::uint32_t amount = 3;
  std::optional<ActionPoint> at{};
  bool operator==(const Scroll&) const = default;
};
struct TypeText {
  /// Typed as given: not trimmed, line breaks and tabs included.
  std::string text{};
  bool operator==(const TypeText&) const = default;
};
struct PressKeys {
  /// 1..=16 combos, pressed one after another.
  std::vector<KeyCombo> combos{};
  bool operator==(const PressKeys&) const = default;
};
struct HoldKey {
  std::uint64_t ms = 0;
  KeyCombo combo{};
  bool operator==(const HoldKey&) const = default;
};

}  // namespace action

/// The thirteen variants, in this order: the first four observe the desktop, the others control it.
using ComputerAction =
    std::variant<action::Screenshot, action::ScreenInfo, action::CursorPosition, action::Wait,
                 action::MouseMove, action::Click, action::Drag, action::MouseDown, action::MouseUp,
                 action::Scroll, action::TypeText, action::PressKeys, action::HoldKey>;

/// The seventeen action names, in the order of the schema's enum and of the unknown-action text.
inline constexpr std::string_view kActionNames[] = {
    "screenshot",    "screen_info",     "cursor_position",
    "wait",          "mouse_move",      "left_click",
    "right_click",   "middle_click",    "double_click",
    "triple_click",  "left_click_drag", "left_mouse_down",
    "left_mouse_up", "scroll",          "type",
    "key",           "hold_key",
};

/// The most characters one `type` action may type, and the most combos one `key` action may press.
inline constexpr std::size_t kMaxTypeChars = 4000;
inline constexpr std::size_t kMaxCombos = 16;

/// True for screenshot, screen_info, cursor_position and wait, which only look.
[[nodiscard]] inline bool is_observing(const ComputerAction& action) {
  return action.index() <= 3;
}

/// Parses the arguments of one call. Never fails otherwise than with one of the texts the model gets
/// back, among them "missing `action`", "unknown action `{}`; use one of {}", "`{}` needs `{}`",
/// "`{}` must be [x, y]", "`ms` must be 0..={}", "`amount` must be 1..=20" and those of parse_key_combo.
/// Arguments that are not an object hold no member.
[[nodiscard]] std::expected<ComputerAction, std::string> parse_action(const base::json::Value& args);

/// The action's name: "right_click" and "middle_click" by button, "triple_click", "double_click" or
/// "left_click" by count for the left button, and the one name of every other variant.
[[nodiscard]] std::string_view action_name(const ComputerAction& action);

/// The points the action aims at: a click's or a scroll's point when given, a drag's start (when given)
/// then its end, a move's target; none for the other variants.
[[nodiscard]] std::vector<ActionPoint> action_points(const ComputerAction& action);

/// Whether the action presses a button or turns the wheel wherever the pointer is: a click or a scroll
/// without a point, a drag without a start, and left_mouse_down. Such an action is judged at the
/// pointer's position as a pointed one is at its point. left_mouse_up is not: a release only gives
/// control back, wherever it lands (see is_release).
[[nodiscard]] bool acts_at_cursor(const ComputerAction& action);

/// Whether the action only lets go of what is held (left_mouse_up): it is never refused for where or
/// into what it lands, since refusing it would leave the button down.
[[nodiscard]] bool is_release(const ComputerAction& action);

/// The first `shown` characters of `text` in «», line feeds shown as ⏎ and "…" after them when the text
/// goes on.
[[nodiscard]] std::string quote_text(std::string_view text, std::size_t shown);

/// The key texts shown for the action: the combo text of a click's modifiers (none without modifiers),
/// of every combo of `key`, of the combo of `hold_key`; none for the other variants.
[[nodiscard]] std::vector<std::string> action_keys(const ComputerAction& action);

/// The one-line summary: "left_click at (640, 360)", "scroll Down ×3 at (640, 360)", "key Ctrl+C Enter",
/// "type «…»" (the first 80 characters, line feeds shown as ⏎, "…" when cut), "drag from cursor to (1, 2)".
[[nodiscard]] std::string describe_action(const ComputerAction& action);

}  // namespace tolvar::computer_use
