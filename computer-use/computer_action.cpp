/*
 * Turns the JSON arguments of one call into a typed action, and derives from that action its name,
 * target points, key texts and summary line. parse_action picks a branch by the action name; the
 * parse helpers read the members through a few shared readers and stop at the first error, whose
 * text goes back to the caller. Since just one error is reported, the order of the reads decides
 * which one. The views take the finished action and never look at the JSON again, so they rely on
 * the limits the parser has enforced.
 */
#include "computer-use/computer_action.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/overloaded.h"
#include "base/text/char_boundary.h"
#include "base/text/white_space.h"
#include "base/try.h"
#include "computer-use/rounding.h"

namespace tolvar::computer_use {
namespace {

namespace text = tolvar::base::text;
using base::json::Value;
using Parsed = std::expected<ComputerAction, std::string>;

// The member `name` of the arguments; null when the arguments are not an object or lack it.
const Value* member(const Value& args, std::string_view name) {
  // The result points into `args` and is valid only as long as `args` is, so whatever an action
  // keeps has to be copied out.
  if (!args.is_object()) return nullptr;
  auto found = args.find(name);
  return found == args.end() ? nullptr : &*found;
}

// Treats an explicit null like a missing member, so {"ms": null} gets the default instead of a
// type error.
const Value* present(const Value& args, std::string_view name) {
  const Value* value = member(args, name);
  return value && !value->is_null() ? value : nullptr;
}

// A missing member and one of another type look the same to the caller: {"action": 5} is reported
// as a missing action. The view refers to the string inside `args`, without a copy.
std::optional<std::string_view> string_member(const Value& args, std::string_view name) {
  const Value* value = member(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// A JSON integer of at least 0, whichever integer kind holds it.
std::optional<std::uint64_t> non_negative_integer(const Value& value) {
  // Asked first so that values above the signed 64-bit range are read as unsigned and not through
  // the signed branch.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  // Reached by negative integers, by floating-point numbers, 3.0 included, and by values that are
  // not numbers.
  return std::nullopt;
}

// Has three outcomes: an error for a malformed point, an empty optional for an absent or null one,
// and otherwise the point. Callers can thus tell "not given" from "given wrongly".
std::expected<std::optional<ActionPoint>, std::string> read_point(const Value& args, std::string_view name) {
  const Value* value = present(args, name);
  if (!value) return std::nullopt;
  if (!value->is_array() || value->size() != 2)
    return std::unexpected(fmt::format("`{}` must be [x, y]", name));
  if (!(*value)[0].is_number() || !(*value)[1].is_number())
    return std::unexpected(fmt::format("`{}` must be numbers", name));
  // NaN compares false with 0, so the `< 0` tests alone would let it through; isfinite stops it
  // along with infinity. Fractions are kept as they are.
  const ActionPoint point{(*value)[0].get<double>(), (*value)[1].get<double>()};
  // -0 passes: it is not below 0.
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || point.x < 0 || point.y < 0)
    return std::unexpected(fmt::format("`{}` must be non-negative screenshot pixels", name));
  return point;
}

// Makes absence an error that names both sides, such as "`mouse_move` needs `coordinate`". Errors
// about the point's form come from read_point unchanged.
std::expected<ActionPoint, std::string> require_point(const Value& args, std::string_view name,
                                                      std::string_view action) {
  std::optional<ActionPoint> point = TRY(read_point(args, name));
  if (!point) return std::unexpected(fmt::format("`{}` needs `{}`", action, name));
  return *point;
}

// `fallback` is used when `ms` is absent or null and is not compared with `max`, so callers must
// pass a pair that fits. Zero is accepted.
std::expected<std::uint64_t, std::string> read_ms(const Value& args, std::uint64_t fallback,
                                                  std::uint64_t max) {
  const Value* value = present(args, "ms");
  if (!value) return fallback;
  const std::optional<std::uint64_t> ms = non_negative_integer(*value);
  // A wrong type and a value out of range share one text. For hold_key, whose limit is 5000, 5000
  // passes while 5001 and "100" both fail.
  if (!ms || *ms > max) return std::unexpected(fmt::format("`ms` must be 0..={}", max));
  return *ms;
}

// The combo text of key, hold_key and the click modifiers: `combo` when it is a string, else `text`.
std::optional<std::string_view> combo_member(const Value& args) {
  // An empty string still counts as a `combo`, so {"combo": "", "text": "a"} yields the empty text
  // and not "a".
  if (auto combo = string_member(args, "combo")) return combo;
  return string_member(args, "text");
}

Parsed parse_screenshot(const Value& args) {
  action::Screenshot shot;
  // A monitor that is not a whole number is ignored rather than refused: the default monitor serves.
  if (const Value* monitor = member(args, "monitor")) shot.monitor = non_negative_integer(*monitor);
  // Unlike the monitor, a region that is given must be well formed, otherwise the whole action is
  // refused.
  const Value* region = present(args, "region");
  if (!region) return shot;
  if (!region->is_array() || region->size() != 4) return std::unexpected("`region` must be [x, y, w, h]");
  double v[4];
  // A non-number becomes -1, which the next loop refuses, so ["a", 0, 10, 10] gets the same text
  // as a negative value.
  for (std::size_t i = 0; i < 4; ++i)
    v[i] = (*region)[i].is_number() ? (*region)[i].get<double>() : -1;
  for (double d : v) {
    if (!std::isfinite(d) || d < 0)
      return std::unexpected("`region` must be non-negative [x, y, w, h] with w, h \u2265 1");
  }
  // Width and height need at least one full pixel: 0.5 is refused, whereas x and y may be 0.
  if (v[2] < 1 || v[3] < 1)
    return std::unexpected("`region` must be non-negative [x, y, w, h] with w, h \u2265 1");
  shot.region = ActionRegion{v[0], v[1], v[2], v[3]};
  return shot;
}

// Serves the five click names, which differ only in the `count` and `button` that parse_action
// passes in.
Parsed parse_click(const Value& args, std::uint8_t count, MouseButton button) {
  action::Click click{.count = count, .button = button};
  const std::optional<std::string_view> modifiers = combo_member(args);
  // Blank modifiers mean a plain click. Without this test the blank text would go to
  // parse_key_combo as if it were a combo.
  if (modifiers && !text::trim_white_space(*modifiers).empty()) {
    KeyCombo combo = TRY(parse_key_combo(*modifiers));
    // Modifiers are held around the click, so an ordinary key has no place here: "ctrl+a" is
    // refused because of the a.
    for (const Key& key : combo) {
      if (!key.is_modifier()) return std::unexpected("click modifiers may only be ctrl, shift, alt or super");
    }
    click.modifiers = std::move(combo);
  }
  // Read after the modifiers, so when both are bad the error is about the modifiers.
  const std::optional<ActionPoint> at = TRY(read_point(args, "coordinate"));
  click.at = at;
  return click;
}

Parsed parse_drag(const Value& args) {
  // The start is read first, so a bad start is reported even when the end is missing.
  const std::optional<ActionPoint> from = TRY(read_point(args, "start_coordinate"));
  const ActionPoint to = TRY(require_point(args, "coordinate", "left_click_drag"));
  return action::Drag{.to = to, .from = from};
}

// Starts from the defaults of action::Scroll, Down by 3, and overwrites only what the arguments
// supply.
Parsed parse_scroll(const Value& args) {
  action::Scroll scroll;
  // A direction that is not a string is ignored and Down stays, but an unknown string is refused.
  // The comparison is case-sensitive, so "Up" is unknown.
  if (const std::optional<std::string_view> direction = string_member(args, "direction")) {
    if (*direction == "up")
      scroll.direction = ScrollDirection::Up;
    else if (*direction == "down")
      scroll.direction = ScrollDirection::Down;
    else if (*direction == "left")
      scroll.direction = ScrollDirection::Left;
    else if (*direction == "right")
      scroll.direction = ScrollDirection::Right;
    else
      return std::unexpected(fmt::format("unknown scroll direction `{}`", *direction));
  }
  // Stricter than the direction: any non-null amount must be a whole number from 1 to 20, so 0, 21
  // and 2.5 are refused.
  if (const Value* amount = present(args, "amount")) {
    const std::optional<std::uint64_t> clicks = non_negative_integer(*amount);
    if (!clicks || *clicks < 1 || *clicks > 20) return std::unexpected("`amount` must be 1..=20");
    // The range check above guarantees that the value fits in 32 bits.
    scroll.amount = static_cast<std::uint32_t>(*clicks);
  }
  const std::optional<ActionPoint> at = TRY(read_point(args, "coordinate"));
  scroll.at = at;
  return scroll;
}

Parsed parse_type(const Value& args) {
  const std::optional<std::string_view> typed = string_member(args, "text");
  if (!typed) return std::unexpected("`type` needs `text`");
  // Only a text of length zero is refused; one made of spaces or line breaks is something to type.
  if (typed->empty()) return std::unexpected("`text` must not be empty");
  // Counts characters, not bytes: 4000 times "é" takes 8000 bytes in UTF-8 and still passes.
  if (text::count_scalars(*typed) > kMaxTypeChars)
    return std::unexpected(fmt::format("`text` is limited to {} characters per call", kMaxTypeChars));
  return action::TypeText{std::string(*typed)};
}

// White space separates combos and "+" joins the keys within one, so "ctrl+c Enter" gives two
// combos pressed in turn.
Parsed parse_keys(const Value& args) {
  const std::optional<std::string_view> combos = combo_member(args);
  if (!combos) return std::unexpected("`key` needs `combo` (e.g. ctrl+shift+t)");
  action::PressKeys keys;
  // Every piece is parsed before the count is checked, so a bad key is reported even in a long list.
  for (std::string_view piece : text::split_at_white_space(*combos)) {
    KeyCombo combo = TRY(parse_key_combo(piece));
    keys.combos.push_back(std::move(combo));
  }
  if (keys.combos.empty()) return std::unexpected("empty key combo");
  // The text spells out the 16, so it has to change together with kMaxCombos.
  if (keys.combos.size() > kMaxCombos) return std::unexpected("at most 16 combos per call");
  return keys;
}

// Takes exactly one combo: the text goes to parse_key_combo whole, without the splitting that
// `key` does. A bad combo is reported before a bad `ms`.
Parsed parse_hold_key(const Value& args) {
  const std::optional<std::string_view> written = combo_member(args);
  if (!written) return std::unexpected("`hold_key` needs `combo`");
  KeyCombo combo = TRY(parse_key_combo(*written));
  const std::uint64_t ms = TRY(read_ms(args, 500, 5000));
  return action::HoldKey{.ms = ms, .combo = std::move(combo)};
}

// Rounds for display only; the action itself keeps its fractional coordinates.
std::string point_text(const ActionPoint& point) {
  return fmt::format("({}, {})", rounded_text(point.x), rounded_text(point.y));
}

// Indexed by the numeric value of ScrollDirection in describe_action, so the entries must stay in
// the order of that enum.
constexpr std::string_view kDirectionNames[] = {"Up", "Down", "Left", "Right"};

}  // namespace

// Names match exactly, case included. Members that the chosen action does not use are not looked
// at, so a stray `coordinate` on `wait` causes no error.
Parsed parse_action(const Value& args) {
  const std::optional<std::string_view> name = string_member(args, "action");
  if (!name) return std::unexpected("missing `action`");
  const std::string_view n = *name;
  if (n == "screenshot") return parse_screenshot(args);
  if (n == "screen_info") return action::ScreenInfo{};
  if (n == "cursor_position") return action::CursorPosition{};
  if (n == "wait") {
    // Without `ms` the wait is 1000 ms; the longest accepted is 10000.
    const std::uint64_t ms = TRY(read_ms(args, 1000, 10000));
    return action::Wait{ms};
  }
  if (n == "mouse_move") {
    const ActionPoint to = TRY(require_point(args, "coordinate", n));
    return action::MouseMove{to};
  }
  if (n == "left_click") return parse_click(args, 1, MouseButton::Left);
  if (n == "right_click") return parse_click(args, 1, MouseButton::Right);
  if (n == "middle_click") return parse_click(args, 1, MouseButton::Middle);
  if (n == "double_click") return parse_click(args, 2, MouseButton::Left);
  if (n == "triple_click") return parse_click(args, 3, MouseButton::Left);
  if (n == "left_click_drag") return parse_drag(args);
  if (n == "left_mouse_down") return action::MouseDown{MouseButton::Left};
  if (n == "left_mouse_up") return action::MouseUp{MouseButton::Left};
  if (n == "scroll") return parse_scroll(args);
  if (n == "type") return parse_type(args);
  if (n == "key") return parse_keys(args);
  if (n == "hold_key") return parse_hold_key(args);
  // The list in the text comes from kActionNames, while the branches above are written by hand. A
  // new action needs an entry in both.
  return std::unexpected(fmt::format("unknown action `{}`; use one of {}", n, fmt::join(kActionNames, ", ")));
}

// Gives back the name parse_action accepted. The visitor has no catch-all, so a new variant does
// not compile until it is named here.
std::string_view action_name(const ComputerAction& action) {
  return std::visit(base::Overloaded{
                        [](const action::Screenshot&) -> std::string_view { return "screenshot"; },
                        [](const action::ScreenInfo&) -> std::string_view { return "screen_info"; },
                        [](const action::CursorPosition&) -> std::string_view { return "cursor_position"; },
                        [](const action::Wait&) -> std::string_view { return "wait"; },
                        [](const action::MouseMove&) -> std::string_view { return "mouse_move"; },
                        [](const action::Click& click) -> std::string_view {
                          // The button is tested before the count, because only left clicks have
                          // separate names for two and three presses.
                          if (click.button == MouseButton::Right) return "right_click";
                          if (click.button == MouseButton::Middle) return "middle_click";
                          if (click.count == 3) return "triple_click";
                          if (click.count == 2) return "double_click";
                          return "left_click";
                        },
                        [](const action::Drag&) -> std::string_view { return "left_click_drag"; },
                        [](const action::MouseDown&) -> std::string_view { return "left_mouse_down"; },
                        [](const action::MouseUp&) -> std::string_view { return "left_mouse_up"; },
                        [](const action::Scroll&) -> std::string_view { return "scroll"; },
                        [](const action::TypeText&) -> std::string_view { return "type"; },
                        [](const action::PressKeys&) -> std::string_view { return "key"; },
                        [](const action::HoldKey&) -> std::string_view { return "hold_key"; },
                    },
                    action);
}

// A drag without a start yields just its end, so a single point from a drag is where it finishes,
// not where the button goes down.
std::vector<ActionPoint> action_points(const ComputerAction& action) {
  std::vector<ActionPoint> points;
  if (const auto* click = std::get_if<action::Click>(&action)) {
    if (click->at) points.push_back(*click->at);
  } else if (const auto* drag = std::get_if<action::Drag>(&action)) {
    if (drag->from) points.push_back(*drag->from);
    points.push_back(drag->to);
  } else if (const auto* move = std::get_if<action::MouseMove>(&action)) {
    points.push_back(move->to);
  } else if (const auto* scroll = std::get_if<action::Scroll>(&action)) {
    if (scroll->at) points.push_back(*scroll->at);
  }
  return points;
}

// The generic lambda answers false for every variant without a lambda of its own. A new variant
// that acts at the pointer would compile without complaint and be reported as false, so it has to
// be added by hand.
bool acts_at_cursor(const ComputerAction& action) {
  return std::visit(base::Overloaded{
                        [](const action::Click& click) { return !click.at.has_value(); },
                        [](const action::Scroll& scroll) { return !scroll.at.has_value(); },
                        [](const action::Drag& drag) { return !drag.from.has_value(); },
                        [](const action::MouseDown&) { return true; },
                        [](const auto&) { return false; },
                    },
                    action);
}

bool is_release(const ComputerAction& action) {
  return std::holds_alternative<action::MouseUp>(action);
}

std::string quote_text(std::string_view quoted, std::size_t shown) {
  // Cutting at a character boundary keeps a multi-byte UTF-8 character from being split.
  const std::string_view head = text::first_scalars(quoted, shown);
  std::string out = "\u00AB";
  // Going byte by byte is fine for UTF-8, since a line feed byte never occurs inside a multi-byte
  // character.
  for (char c : head) {
    if (c == '\n')
      out += "\u23CE";
    else
      out += c;
  }
  // A head shorter than the input means something was cut: with `shown` 3, "abcd" becomes «abc…»
  // and "abc" becomes «abc».
  if (head.size() < quoted.size()) out += "\u2026";
  out += "\u00BB";
  return out;
}

std::vector<std::string> action_keys(const ComputerAction& action) {
  std::vector<std::string> keys;
  if (const auto* click = std::get_if<action::Click>(&action)) {
    // All modifiers of a click form one entry, so Ctrl and Shift together give one text, not two.
    if (!click->modifiers.empty()) keys.push_back(combo_text(click->modifiers));
  } else if (const auto* press = std::get_if<action::PressKeys>(&action)) {
    for (const KeyCombo& combo : press->combos)
      keys.push_back(combo_text(combo));
  } else if (const auto* hold = std::get_if<action::HoldKey>(&action)) {
    keys.push_back(combo_text(hold->combo));
  }
  return keys;
}

// Variants that need their own wording are handled first, and the rest fall through to name and
// point. A click's modifiers are not part of the line; action_keys supplies them.
std::string describe_action(const ComputerAction& action) {
  if (const auto* shot = std::get_if<action::Screenshot>(&action)) {
    // The region takes precedence: when a monitor was given as well, the line does not mention it.
    if (shot->region) {
      const ActionRegion& r = *shot->region;
      return fmt::format("screenshot of region [{}, {}, {}, {}]", number_text(r.x), number_text(r.y),
                         number_text(r.w), number_text(r.h));
    }
    if (shot->monitor) return fmt::format("screenshot of monitor {}", *shot->monitor);
    return "screenshot";
  }
  if (const auto* wait = std::get_if<action::Wait>(&action)) return fmt::format("wait {} ms", wait->ms);
  // Has to come before the general ending, which prints only the first point and would drop the
  // end of a drag.
  if (const auto* drag = std::get_if<action::Drag>(&action))
    return fmt::format("drag from {} to {}", drag->from ? point_text(*drag->from) : "cursor",
                       point_text(drag->to));
  if (const auto* scroll = std::get_if<action::Scroll>(&action)) {
    return fmt::format("scroll {} \u00D7{}{}", kDirectionNames[static_cast<std::size_t>(scroll->direction)],
                       scroll->amount, scroll->at ? " at " + point_text(*scroll->at) : "");
  }
  if (const auto* typed = std::get_if<action::TypeText>(&action))
    return "type " + quote_text(typed->text, 80);
  // Both variants hold at least one combo after parsing, so the name is followed by key texts,
  // joined by spaces as in "key Ctrl+C Enter".
  if (std::holds_alternative<action::PressKeys>(action) || std::holds_alternative<action::HoldKey>(action))
    return fmt::format("{} {}", action_name(action), fmt::join(action_keys(action), " "));
  const std::vector<ActionPoint> points = action_points(action);
  // Covers variants without a target as well as a click at the pointer, which reads just
  // "left_click".
  if (points.empty()) return std::string(action_name(action));
  return fmt::format("{} at {}", action_name(action), point_text(points.front()));
}

}  // namespace tolvar::computer_use
