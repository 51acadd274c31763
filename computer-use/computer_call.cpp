#include "computer-use/computer_call.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text/case.h"
#include "base/text/char_boundary.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "base/try.h"
#include "computer-use/computer_observe.h"
#include "computer-use/held_input.h"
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

std::string physical_suffix(const std::vector<PhysicalPoint>& points) {
  if (points.empty()) return "";
  return fmt::format(" \u2192 physical ({}, {})", points.front().x, points.front().y);
}

// Moves the pointer and remembers that the agent left it there.
std::expected<void, std::string> move_and_record(const ComputerTool& tool, const DesktopJobs& jobs,
                                                 PhysicalPoint point) {
  TRY(jobs.run_input([point](DesktopBackend& backend) { return backend.move_cursor(point.x, point.y); }));
  tool.set_agent_cursor(point);
  return {};
}

std::expected<void, std::string> press_button(const DesktopJobs& jobs, MouseButton button, Press press) {
  return jobs.run_input(
      [button, press](DesktopBackend& backend) { return backend.mouse_button(button, press); });
}

// How much of `text` the keyboard can type unchanged. While waiting would let it type more, it is asked
// again after each wait the backend names, for kTypingWaitLimit at most. The token cuts a wait short: the
// call then fails with `stopped` and why it waited.
std::expected<TypingRoom, std::string> typing_room(const ComputerTool& tool, const DesktopJobs& jobs,
                                                   const std::string& text, const std::stop_token& token,
                                                   std::string_view stopped) {
  // Rows written for the text must be written to their end, so the job is waited for as input is.
  auto ask = [&] {
    return jobs.run([text](DesktopBackend& backend) { return backend.prepare_typing(text); },
                    std::stop_token{});
  };
  base::runtime::MonotonicClock& clock = *tool.runtime().clock;
  const base::runtime::MonoTime give_up = clock.now() + kTypingWaitLimit;
  const std::size_t wanted = base::text::count_scalars(text);
  TypingRoom room = TRY(ask());
  while (room.retry_after.count() > 0 && room.typeable < wanted && clock.now() < give_up) {
    if (!sleep_or_stop(clock, room.retry_after, token))
      return std::unexpected(fmt::format("{} while waiting: {}", stopped, room.shortfall));
    room = TRY(ask());
  }
  return room;
}

// Readies the characters of `keys` as typing readies a text, waiting as typing waits, so that a key off
// the layout is pressed under the rule under which it is typed. A key the keyboard still cannot give
// fails when it is pressed, with the backend's reason.
std::expected<void, std::string> ready_keys(const ComputerTool& tool, const DesktopJobs& jobs,
                                            const std::vector<Key>& keys, const std::stop_token& token) {
  std::string characters;
  for (const Key& key : keys)
    if (key.kind == KeyKind::Char) base::text::append_utf8(characters, key.character);
  if (characters.empty()) return {};
  TRY(typing_room(tool, jobs, characters, token, "stopped"));
  return {};
}

// Waits until the window that the text went to has read what was typed of it, as long as it shows it
// may read on and for kTypingWaitLimit at most, so that the answer says what the window read: fails when
// the keyboard map changed under keys it had not read. A stop ends the wait; what was typed stays typed.
std::expected<void, std::string> await_reading(const ComputerTool& tool, const DesktopJobs& jobs,
                                               const std::stop_token& token) {
  auto ask = [&] {
    return jobs.run([](DesktopBackend& backend) { return backend.typing_read(); }, std::stop_token{});
  };
  base::runtime::MonotonicClock& clock = *tool.runtime().clock;
  const base::runtime::MonoTime give_up = clock.now() + kTypingWaitLimit;
  TypingRead read = TRY(ask());
  while (read.retry_after.count() > 0 && clock.now() < give_up) {
    if (!sleep_or_stop(clock, read.retry_after, token)) return {};
    read = TRY(ask());
  }
  return {};
}

// Types `text` in chunks of at most kTypeChunkChars characters, tabs and line feeds as key taps,
// carriage returns skipped; the token is looked at before each chunk and tap. Only as much of the text
// as the keyboard can type unchanged is typed: the result of a text cut short says how much was typed,
// why no more, and where the rest begins. The result comes once the window has read what was typed (see
// await_reading).
Performed type_text(const ComputerTool& tool, const DesktopJobs& jobs, const std::string& text,
                    const std::stop_token& token) {
  const TypingRoom room = TRY(typing_room(tool, jobs, text, token, "stopped after typing 0 characters"));
  std::string chunk;
  std::size_t chunk_chars = 0;
  std::size_t typed = 0;
  auto flush = [&](std::optional<Key> special) -> std::expected<void, std::string> {
    if (token.stop_requested())
      return std::unexpected(fmt::format("stopped after typing {} characters", typed));
    if (!chunk.empty()) {
      TRY(jobs.run_input([sent = std::exchange(chunk, std::string())](DesktopBackend& backend) {
        return backend.type_text(sent);
      }));
      typed += std::exchange(chunk_chars, 0);
    }
    if (special) {
      TRY(jobs.tap_job(*special));
      ++typed;
    }
    return {};
  };
  std::size_t scalar = 0;
  for (std::size_t at = 0; at < text.size(); ++scalar) {
    if (scalar == room.typeable) {
      TRY(flush(std::nullopt));
      if (typed > 0) TRY(await_reading(tool, jobs, token));
      return std::unexpected(fmt::format(
          "stopped after typing {} characters: {}. The rest of the text, {}, was not typed; type it in a "
          "further call",
          typed, room.shortfall, quote_text(std::string_view(text).substr(at), 20)));
    }
    const std::size_t next = base::text::ceil_char_boundary(text, at + 1);
    const std::string_view character = std::string_view(text).substr(at, next - at);
    const bool last = next >= text.size();
    at = next;
    if (character == "\r") continue;
    if (character == "\t" || character == "\n") {
      TRY(flush(character == "\t" ? Key{.kind = KeyKind::Tab} : Key{.kind = KeyKind::Enter}));
      continue;
    }
    chunk += character;
    ++chunk_chars;
    if (chunk_chars == kTypeChunkChars || last) TRY(flush(std::nullopt));
  }
  // A text that ends in carriage returns leaves its last chunk pending.
  if (!chunk.empty()) TRY(flush(std::nullopt));
  TRY(await_reading(tool, jobs, token));
  return fmt::format("typed {} characters{}", typed, text.ends_with('\n') ? " (ending with Enter)" : "");
}

// Moves the pointer from `start` to `end` in kDragSteps steps, each after a pause of kDragStepPause. A
// stop ends the movement at once with "stopped", since every further step would drag on behalf of a
// call nobody waits for; a failed move ends it with its failure.
std::expected<void, std::string> drag_steps(const ComputerTool& tool, const DesktopJobs& jobs,
                                            PhysicalPoint start, PhysicalPoint end,
                                            const std::stop_token& token) {
  for (int step = 1; step <= kDragSteps; ++step) {
    if (!sleep_or_stop(*tool.runtime().clock, kDragStepPause, token))
      return std::unexpected(std::string("stopped"));
    const double fraction = static_cast<double>(step) / kDragSteps;
    const PhysicalPoint at{
        saturate_i32(std::int64_t{start.x} +
                     round_to_i32((static_cast<double>(end.x) - static_cast<double>(start.x)) * fraction)),
        saturate_i32(std::int64_t{start.y} +
                     round_to_i32((static_cast<double>(end.y) - static_cast<double>(start.y)) * fraction))};
    TRY(move_and_record(tool, jobs, at));
  }
  return {};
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
    const CursorPos cursor = TRY(jobs.run(&DesktopBackend::get_cursor, token));
    start = PhysicalPoint{cursor.first, cursor.second};
  }
  TRY(move_and_record(tool, jobs, start));
  HeldInput button(jobs);
  TRY(button.press(MouseButton::Left));
  // The button is let go whatever became of the movement; a failed release is told first.
  auto moved = drag_steps(tool, jobs, start, end, token);
  TRY(button.release());
  TRY(moved);
  return fmt::format("{} (physical ({}, {}) \u2192 ({}, {})){}", description, start.x, start.y, end.x, end.y,
                     monitor_suffix);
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

  // A release only gives control back: refusing it for where the pointer is, into what it lands or for
  // the user's hand on the mouse would leave the button down.
  if (is_release(action)) return std::vector<PhysicalPoint>{};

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
    if (!cursor_read) cursor_read = jobs.run(&DesktopBackend::get_cursor, token);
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
    points.push_back(TRY(point_to_physical(latest, point.x, point.y)));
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

// Lets go of every held key and button as the call leaves, unless its action succeeded and the call was
// not stopped: a failed action may leave presses behind (a combo cut off halfway), and what a stopped
// call holds (a left_mouse_down's button) has nobody left to let go of it. The release is waited for to
// its end, as every input job is, so no press of the call lands after it.
class ReleaseOnFailureOrStop {
 public:
  ReleaseOnFailureOrStop(DesktopJobs jobs, std::stop_token token)
      : m_jobs(std::move(jobs)), m_token(std::move(token)) {}
  ReleaseOnFailureOrStop(const ReleaseOnFailureOrStop&) = delete;
  ReleaseOnFailureOrStop& operator=(const ReleaseOnFailureOrStop&) = delete;
  ~ReleaseOnFailureOrStop() {
    if (!m_succeeded || m_token.stop_requested()) (void)m_jobs.run_input(&DesktopBackend::release_all);
  }

  /// The action succeeded: what it holds on purpose stays held, unless the call is stopped before it ends.
  void succeeded() { m_succeeded = true; }

 private:
  DesktopJobs m_jobs;
  std::stop_token m_token;
  bool m_succeeded = false;
};

ToolOutput control_action(const ComputerTool& tool, const ComputerAction& action,
                          const tools::ToolContext& context, const std::stop_token& token) {
  auto points = check_control(tool, action, context, token);
  if (!points) return tools::tool_error(std::move(points.error()));
  // An abandoned call sends nothing.
  if (token.stop_requested()) return tools::tool_error(std::string(kCancelled));
  const std::string suffix = monitor_suffix(tool.latest_screenshot());
  ReleaseOnFailureOrStop release(tool.jobs(), token);
  Performed performed = perform_action(tool, action, *points, suffix, token);
  if (!performed) return tools::tool_error(std::move(performed.error()));
  release.succeeded();
  return settle_and_observe(std::move(*performed), tool, token);
}

}  // namespace

ToolOutput computer_call(const ComputerTool& tool, base::json::Value args, const tools::ToolContext& context,
                         std::stop_token token) {
  auto parsed = parse_action(args);
  if (!parsed) return tools::tool_error(std::move(parsed.error()));
  const ComputerAction& action = *parsed;
  std::optional<ActionLock::Guard> held = tool.desktop().action_lock.acquire(token);
  if (!held) return tools::tool_error(std::string(kCancelled));
  if (is_observing(action)) return observe_action(tool, action, token);
  return control_action(tool, action, context, token);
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
            TRY(move_first());
            return fmt::format("{}{}{}", description, physical_suffix(points), monitor_suffix);
          },
          [&](const action::Click& click) -> Performed {
            if (click.at) TRY(move_first());
            HeldInput modifiers(jobs);
            TRY(modifiers.press(click.modifiers));
            auto clicked = jobs.click_job(click.button, click.count);
            // The modifiers are let go whatever became of the click; a failed release is told first.
            TRY(modifiers.release());
            TRY(clicked);
            return fmt::format("{}{}{}", description, click.at ? physical_suffix(points) : " at the cursor",
                               monitor_suffix);
          },
          [&](const action::Drag& d) -> Performed {
            return drag(tool, jobs, d, points, description, monitor_suffix, token);
          },
          [&](const action::MouseDown& down) -> Performed {
            TRY(press_button(jobs, down.button, Press::Down));
            return fmt::format("{} (held until left_mouse_up or E-STOP)", name);
          },
          [&](const action::MouseUp& up) -> Performed {
            TRY(press_button(jobs, up.button, Press::Up));
            return std::string(name);
          },
          [&](const action::Scroll& scroll) -> Performed {
            if (scroll.at) TRY(move_first());
            // The parser allows at most 20 clicks; the backend takes a signed count.
            const auto clicks = static_cast<std::int32_t>(std::min<std::uint32_t>(scroll.amount, INT32_MAX));
            TRY(jobs.run_input([direction = scroll.direction, clicks](DesktopBackend& backend) {
              return backend.scroll_wheel(direction, clicks);
            }));
            return fmt::format("{}{}{}", description, physical_suffix(points), monitor_suffix);
          },
          [&](const action::TypeText& type) -> Performed { return type_text(tool, jobs, type.text, token); },
          [&](const action::PressKeys& keys) -> Performed {
            for (const KeyCombo& combo : keys.combos) {
              if (token.stop_requested()) return std::unexpected(std::string("stopped"));
              TRY(ready_keys(tool, jobs, combo, token));
              HeldInput pressed(jobs);
              TRY(pressed.press(combo));
              TRY(pressed.release());
            }
            return description;
          },
          [&](const action::HoldKey& hold) -> Performed {
            TRY(ready_keys(tool, jobs, hold.combo, token));
            HeldInput held(jobs);
            TRY(held.press(hold.combo));
            // Stopped or not, the combo is let go now.
            (void)sleep_or_stop(*tool.runtime().clock, std::chrono::milliseconds(hold.ms), token);
            TRY(held.release());
            return fmt::format("{} for {} ms", description, hold.ms);
          },
          [&](const auto&) -> Performed { return std::unexpected(std::string("not a control action")); },
      },
      action);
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
