#pragma once
// A computer tool over the recording fake desktop, for the tests of calls, previews and jobs.
//
// The fake's monitor is 1920×1080 and screenshots keep their size (`max_long_edge` 0), so screenshot
// pixels are physical pixels unless a test says otherwise. Sleeps go through the fake's clock: they end
// at once and show in the trace as "sleep {} ms".

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/runtime/blocking_pool.h"
#include "computer-use/computer_tool.h"
#include "records/computer_config.h"
#include "testing/desktop_fake.h"
#include "tools/tool_context.h"
#include "tools/tool_output.h"

namespace tolvar::computer_use::test {

namespace records = tolvar::records;
namespace tools = tolvar::tools;

/// The argument object of `text`, which must be JSON.
inline base::json::Value args_of(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : base::json::Value::object();
}

/// The text parts of `output`, joined by line breaks.
inline std::string text_of(const tools::ToolOutput& output) {
  std::string text;
  for (const records::Part& part : output.parts) {
    if (const auto* t = std::get_if<records::part::Text>(&part)) {
      if (!text.empty()) text += "\n";
      text += t->text;
    }
  }
  return text;
}

/// Whether `output` carries an image.
inline bool has_image(const tools::ToolOutput& output) {
  for (const records::Part& part : output.parts) {
    if (std::holds_alternative<records::part::Image>(part)) return true;
  }
  return false;
}

/// The calls a control action makes before it acts, when the takeover guard is off.
inline const std::vector<std::string> kControlChecks = {"describe_backend", "foreground_window",
                                                        "list_windows"};

class ComputerFixture : public ::testing::Test {
 protected:
  ComputerFixture() {
    config.max_long_edge = 0;
    config.takeover_guard = false;
    config.step_mode = false;
  }

  /// Makes the fake's one monitor "fake-0" 400×300, for tests whose many screenshots need not be large
  /// (encoding a full-size screenshot takes a while in a sanitizer build).
  void small_screen() {
    desktop->set_monitors(std::vector{testing::monitor(0, "fake-0", {0, 0, 400, 300}, true)});
  }

  /// A fresh tool over the fake with the current `config`.
  std::shared_ptr<ComputerTool> make_tool() {
    return new_computer_tool(handle, config, ComputerRuntime{.pool = &pool, .clock = &desktop->clock()});
  }

  tools::ToolOutput call(const ComputerTool& tool, std::string_view args, std::stop_token token = {}) {
    return tool.invoke(args_of(args), tools::AssessedTarget{}, context, std::move(token));
  }

  /// A tool that holds a whole-monitor screenshot, with the fake's calls cleared afterwards.
  std::shared_ptr<ComputerTool> tool_with_screenshot() {
    auto tool = make_tool();
    const tools::ToolOutput shot = call(*tool, R"({"action":"screenshot"})");
    EXPECT_FALSE(shot.is_error) << text_of(shot);
    desktop->clear_calls();
    return tool;
  }

  /// The fake's calls after the checks of a control action, which must come first.
  std::vector<std::string> acted() {
    std::vector<std::string> calls = desktop->calls();
    const std::size_t checks = kControlChecks.size();
    if (calls.size() < checks || !std::equal(kControlChecks.begin(), kControlChecks.end(), calls.begin())) {
      ADD_FAILURE() << "the calls do not start with the control checks: " << ::testing::PrintToString(calls);
      return calls;
    }
    return {calls.begin() + static_cast<std::ptrdiff_t>(checks), calls.end()};
  }

  std::shared_ptr<testing::RecordingDesktop> desktop = std::make_shared<testing::RecordingDesktop>();
  std::shared_ptr<DesktopHandle> handle = std::make_shared<DesktopHandle>(desktop);
  records::ComputerConfig config = records::default_computer_config();
  tools::ToolContext context{};
  // Declared last, so its threads are joined before the fake goes.
  base::runtime::BlockingPool pool{base::runtime::BlockingPool::Options{.max_threads = 4}};
};

}  // namespace tolvar::computer_use::test
