/*
 * Checks the tool's definition, its time limit and its remembered state through the public
 * functions. Description and schema are compared as complete strings, so a change of wording in
 * the tool has to be repeated here. The schema is also run through the argument checker, which
 * shows what the model is told about a bad call before the tool is involved. The last tests build
 * a tool over a `RecordingDesktop`, set what it reports and read back which backend calls were
 * made.
 */
#include "computer-use/computer_tool.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "computer-use/capture.h"
#include "testing/desktop_fake.h"
#include "testing/matchers.h"
#include "tools/argument_checker.h"

namespace {

namespace cu = tolvar::computer_use;
namespace json = tolvar::base::json;
namespace records = tolvar::records;
using tolvar::testing::RecordingDesktop;

// The expected text is spelled out again because the tool's own constants are local to its source
// file. The copy also makes an accidental edit of the prompt fail a test.
constexpr std::string_view kStart =
    "Control the user's desktop. Take a screenshot first; screenshots are downscaled and every coordinate "
    "you "
    "give is in pixels of the LATEST screenshot (a `region` screenshot zooms in and becomes the reference). "
    "Control actions need the user's approval unless allowed";
constexpr std::string_view kSettle = ", and each one returns a fresh screenshot after a short settle delay";
constexpr std::string_view kEnd =
    ". Key combos use xdotool names (ctrl+shift+t, Return, alt+F4, super). `type` sends text as typed; a "
    "trailing \\n presses Enter. Never click the \"Tolvar Agent HUD\" window: it is the user's control "
    "panel.";

// Varies the three fields that the description depends on: the two support levels and the notes.
// The remaining values are fixed fillers that do not reach the text.
records::ComputerInfo info(records::SupportLevel screenshot, records::SupportLevel input,
                           std::vector<std::string> notes) {
  return {.session = records::SessionPlatform::Wayland,
          .backend = "test",
          .screenshot = screenshot,
          .input = input,
          .takeover_guard = false,
          .notes = std::move(notes)};
}

TEST(ComputerToolDescription, FollowsStepModeAndTheBackendsLimits) {
  using records::SupportLevel;
  // Held as a `std::string` because two string views cannot be joined with +, and the rows below
  // start from this piece.
  const std::string start(kStart);
  struct Case {
    const char* what;
    bool step_mode;
    records::ComputerInfo backend;
    std::string description;
  };
  // The note "ignored" in the first row shows that notes stay out under full support. Later rows
  // limit both capabilities or screenshots alone, and the last one pins the bare prefix, trailing
  // space included, when there are no notes.
  const Case cases[] = {
      {"full support, step mode", true, info(SupportLevel::Full, SupportLevel::Full, {"ignored"}),
       start + std::string(kSettle) + std::string(kEnd)},
      {"full support, no step mode", false, info(SupportLevel::Full, SupportLevel::Full, {}),
       start + std::string(kEnd)},
      {"no input, two notes", true,
       info(SupportLevel::Partial, SupportLevel::NoSupport, {"First note.", "Second."}),
       start + std::string(kSettle) + std::string(kEnd) + " Limits on this computer: First note. Second."},
      {"partial screenshots only", false, info(SupportLevel::Partial, SupportLevel::Full, {"Slow captures."}),
       start + std::string(kEnd) + " Limits on this computer: Slow captures."},
      {"limited without notes", false, info(SupportLevel::NoSupport, SupportLevel::NoSupport, {}),
       start + std::string(kEnd) + " Limits on this computer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from the defaults and changes one setting, so a difference between rows comes from
    // step mode or the backend.
    records::ComputerConfig settings = records::default_computer_config();
    settings.step_mode = c.step_mode;
    const tolvar::records::ToolSpec spec = cu::computer_tool_description(settings, c.backend);
    EXPECT_EQ(spec.name, "computer");
    EXPECT_EQ(spec.description, c.description);
  }
}

TEST(ComputerToolDescription, OffersTheArgumentSchema) {
  // Only the parameters are examined, and they depend on neither argument, so default values are
  // enough.
  const tolvar::records::ToolSpec spec =
      cu::computer_tool_description(records::default_computer_config(), records::ComputerInfo{});
  EXPECT_EQ(
      json::to_json(spec.parameters),
      R"js({"additionalProperties":false,"properties":{)js"
      R"js("action":{"enum":["screenshot","screen_info","cursor_position","wait","mouse_move","left_click",)js"
      R"js("right_click","middle_click","double_click","triple_click","left_click_drag","left_mouse_down",)js"
      R"js("left_mouse_up","scroll","type","key","hold_key"],"type":"string"},)js"
      R"js("amount":{"description":"Scroll clicks (default 3)","maximum":20,"minimum":1,"type":"integer"},)js"
      R"js("combo":{"description":"Key combo(s) for `key`/`hold_key`, space-separated sequence allowed: )js"
      R"js(\"ctrl+a Delete\"","type":"string"},)js"
      R"js("coordinate":{"description":"[x, y] in pixels of the latest screenshot","items":{"type":"number"},)js"
      R"js("maxItems":2,"minItems":2,"type":"array"},)js"
      R"js("direction":{"enum":["up","down","left","right"],"type":"string"},)js"
      R"js("monitor":{"description":"Monitor index for `screenshot` (0 = primary)","minimum":0,"type":"integer"},)js"
      R"js("ms":{"description":"Duration for `wait` (default 1000) and `hold_key` (≤ 5000)","maximum":10000,)js"
      R"js("minimum":0,"type":"integer"},)js"
      R"js("region":{"description":"[x, y, w, h] of the latest screenshot to zoom into","items":{"type":"number"},)js"
      R"js("maxItems":4,"minItems":4,"type":"array"},)js"
      R"js("start_coordinate":{"description":"Drag start [x, y] (default: the cursor)","items":{"type":"number"},)js"
      R"js("maxItems":2,"minItems":2,"type":"array"},)js"
      R"js("text":{"description":"Text for `type`; for `key`/`hold_key` the combo; for clicks optional modifiers )js"
      R"js((shift, ctrl…)","type":"string"}},)js"
      R"js("required":["action"],"type":"object"})js");
}

TEST(ComputerToolDescription, SchemaLetsTheArgumentCheckerRefuseBeforeTheTool) {
  const json::Value schema =
      cu::computer_tool_description(records::default_computer_config(), records::ComputerInfo{}).parameters;
  struct Case {
    const char* args;
    const char* error;  // null: accepted
  };
  // The numeric rows sit at the edges: amount 20 is accepted as the inclusive maximum, while 0 and
  // 10001 each lie one step outside their ranges. The click with a `combo` passes because the
  // schema does not link arguments to actions. For the same reason the scroll without a direction
  // is refused for its amount alone.
  const Case cases[] = {
      {R"({"action":"left_click","coordinate":[1,2],"combo":"ctrl"})", nullptr},
      {R"({"action":"scroll","direction":"up","amount":20})", nullptr},
      {R"({"action":"zoom"})",
       R"(argument `action` must be one of ["screenshot","screen_info","cursor_position",)"
       R"("wait","mouse_move","left_click","right_click","middle_click","double_click",)"
       R"("triple_click","left_click_drag","left_mouse_down","left_mouse_up","scroll",)"
       R"("type","key","hold_key"])"},
      {R"({"coordinate":[1,2]})", "missing required argument `action`"},
      {R"({"action":"wait","ms":10001})", "argument `ms` must be ≤ 10000"},
      {R"({"action":"scroll","amount":0})", "argument `amount` must be ≥ 1"},
      {R"({"action":"screenshot","monitor":-1})", "argument `monitor` must be ≥ 0"},
      {R"({"action":"type","text":5})", "argument `text` must be of type string"},
      {R"({"action":"screenshot","zoom":2})", "unknown argument `zoom`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto args = json::parse(c.args);
    // Stops the test if a row is not valid JSON, since the next line dereferences the parsed
    // value.
    ASSERT_TRUE(args.has_value());
    const auto checked = tolvar::tools::validate_tool_args(schema, *args);
    // A null error marks a row that must be accepted; the other rows must fail with the given
    // message.
    if (c.error)
      EXPECT_THAT(checked, tolvar::testing::HasError(std::string(c.error)));
    else
      EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

TEST(ComputerTimeout, AddsASecondPerTwentyCharactersOfText) {
  using std::chrono::seconds;
  // Twenty characters of two UTF-8 bytes each, 40 bytes in all. Counting characters adds 20 / 20 =
  // 1 second, whereas counting bytes would add 2.
  std::string e_acute;
  for (int i = 0; i < 20; ++i)
    e_acute += "\xC3\xA9";
  struct Case {
    json::Value args;
    seconds limit;
  };
  // The lengths lie around the multiples of 20: 19 adds nothing, 39 adds 1 second, 40 adds 2 and
  // 100 adds 5. The last two rows are not objects; the array merely contains the word "text",
  // which must not count as an argument of that name.
  const Case cases[] = {
      {json::Value{{"action", "type"}, {"text", std::string(39, 'a')}}, seconds(61)},
      {json::Value{{"action", "type"}, {"text", std::string(40, 'a')}}, seconds(62)},
      {json::Value{{"action", "type"}, {"text", std::string(19, 'a')}}, seconds(60)},
      {json::Value{{"action", "type"}, {"text", e_acute}}, seconds(61)},  // characters, not bytes
      {json::Value{{"action", "type"}, {"text", 12345}}, seconds(60)},
      {json::Value{{"action", "key"}, {"text", std::string(100, 'a')}}, seconds(65)},  // any action
      {json::Value{{"action", "screenshot"}}, seconds(60)},
      {json::Value::array({"text"}), seconds(60)},
      {json::Value(), seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::to_json(c.args));
    // The limit is an optional duration, so the expected seconds are wrapped the same way; the
    // conversion to nanoseconds is exact.
    EXPECT_EQ(cu::computer_timeout(c.args), std::optional<std::chrono::nanoseconds>(c.limit));
  }
}

TEST(ComputerTool, AsksTheBackendForEachSpec) {
  auto desktop = std::make_shared<RecordingDesktop>();
  const auto tool =
      cu::new_computer_tool(std::make_shared<cu::DesktopHandle>(desktop), records::default_computer_config());
  // Relies on the fake reporting full support until told otherwise.
  EXPECT_EQ(tool->spec().description.find("Limits"), std::string::npos);
  // Changes the backend after the tool was built. The next spec must show the new limit, which a
  // description cached at construction would miss.
  desktop->set_info(info(records::SupportLevel::Full, records::SupportLevel::NoSupport, {"No input here."}));
  EXPECT_TRUE(tool->spec().description.ends_with(" Limits on this computer: No input here."));
  // Two entries for two specs: building the tool makes no backend call of its own.
  EXPECT_THAT(desktop->calls(), ::testing::ElementsAre("describe_backend", "describe_backend"));
  EXPECT_EQ(tool->timeout(json::Value{{"text", std::string(20, 'x')}}),
            std::optional<std::chrono::nanoseconds>(std::chrono::seconds(61)));
}

TEST(ComputerTool, StartsEmptyAndKeepsTheLatestScreenshotAndAScalePerMonitor) {
  auto desktop = std::make_shared<RecordingDesktop>();
  desktop->set_monitors(std::vector{tolvar::testing::monitor(0, "DP-1", {0, 0, 64, 32}, true),
                                    tolvar::testing::monitor(1, "DP-2", {64, 0, 32, 16})});
  // Monitor 1 is listed as 32×16 but its capture is 64×32, so its capture scale is 64 / 32 = 2.
  // Monitor 0 keeps a scale of 1, which lets the test tell the two entries apart.
  desktop->set_capture(1, tolvar::testing::test_pattern(64, 32));  // twice its listed size
  records::ComputerConfig settings = records::default_computer_config();
  settings.monitor = 1;
  const auto handle = std::make_shared<cu::DesktopHandle>(desktop);
  const auto tool = cu::new_computer_tool(handle, settings);
  EXPECT_EQ(tool->config(), settings);

  // This is a copy, so the changes made further down do not reach it.
  const cu::ComputerToolState empty = tool->state();
  EXPECT_EQ(empty.latest_screenshot, std::nullopt);
  EXPECT_TRUE(empty.monitor_scales.empty());
  EXPECT_EQ(empty.agent_cursor, std::nullopt);

  const auto first = cu::capture_and_encode(*tool->desktop().backend, tool->config(), 0, std::nullopt);
  const auto second = cu::capture_and_encode(*tool->desktop().backend, tool->config(), 1, std::nullopt);
  // Both captures must have succeeded before they are dereferenced below.
  ASSERT_TRUE(first && second);
  tool->remember_screenshot(*first);
  // The order matters: the capture remembered last becomes the latest screenshot, while the scale
  // stored for monitor 0 has to survive it.
  tool->remember_screenshot(*second);
  tool->set_agent_cursor({5, 6});
  cu::ComputerToolState state = tool->state();
  EXPECT_EQ(state.latest_screenshot, *second);
  EXPECT_EQ(state.monitor_scales, (std::unordered_map<std::uint64_t, double>{{0, 1.0}, {1, 2.0}}));
  EXPECT_EQ(state.agent_cursor, (cu::PhysicalPoint{5, 6}));

  tool->clear_agent_cursor();
  EXPECT_EQ(tool->state().agent_cursor, std::nullopt);
  // Another run's tool over the same desktop starts without a screenshot.
  const auto next_run = cu::new_computer_tool(handle, settings);
  EXPECT_EQ(next_run->state().latest_screenshot, std::nullopt);
}

}  // namespace
