#pragma once
// The `computer` tool of one run: the run's computer-use settings, the application's shared desktop and
// what the tool remembers between calls (the latest screenshot, which every coordinate of the model
// refers to; the capture scale per monitor; where the agent last put the pointer). Also the text and
// argument schema the model is offered, and the time limit of a call.
//
// The tool is built when a run starts with the settings' `computer.enabled` set, and dropped with the
// run, so a new run starts without a screenshot. Any thread may use it; the state is guarded by one
// mutex, held only to copy or replace it.
//
// `assess` is the approval preview (computer_preview.h) and `invoke` the call (computer_call.h).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/json/value.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/clock.h"
#include "computer-use/coordinates.h"
#include "computer-use/desktop_handle.h"
#include "computer-use/desktop_jobs.h"
#include "computer-use/screenshot_info.h"
#include "records/computer_config.h"
#include "records/computer_info.h"
#include "records/tool_spec.h"
#include "tools/tool.h"

namespace tolvar::computer_use {

/// The time limit of every computer call, before the allowance for typing.
inline constexpr std::chrono::seconds kComputerTimeout{60};

struct ComputerToolState {
  /// The last screenshot the tool captured, for the model, an approval preview or after an action.
  std::optional<ScreenshotInfo> latest_screenshot{};
  /// The capture scale of the last capture of each monitor, by monitor index.
  std::unordered_map<std::uint64_t, double> monitor_scales{};
  /// Where the agent last moved the pointer; cleared when the user takes the mouse over.
  std::optional<PhysicalPoint> agent_cursor{};
};

/// What the computer tool needs from around it besides the desktop and its settings.
struct ComputerRuntime {
  /// Runs the backend calls. Must outlive the tool and every call; null runs them on the calling
  /// thread.
  base::runtime::BlockingPool* pool = nullptr;
  /// Times the settle delay, the steps of a drag, `wait` and `hold_key`. Must outlive the tool.
  base::runtime::MonotonicClock* clock = &base::runtime::steady_monotonic_clock();
};

class ComputerTool final : public tools::Tool {
 public:
  /// A tool with an empty state. `desktop` must not be null.
  ComputerTool(std::shared_ptr<DesktopHandle> desktop, records::ComputerConfig config,
               ComputerRuntime runtime = {});

  /// The settings as they were when the run started.
  [[nodiscard]] const records::ComputerConfig& config() const { return m_config; }
  [[nodiscard]] DesktopHandle& desktop() const { return *m_desktop; }
  [[nodiscard]] const ComputerRuntime& runtime() const { return m_runtime; }
  /// The backend calls of this tool, as jobs on its pool.
  [[nodiscard]] DesktopJobs jobs() const { return DesktopJobs(m_desktop->backend, m_runtime.pool); }

  /// Name "computer", the description for the current session (asks the backend each time) and the
  /// argument schema.
  [[nodiscard]] records::ToolSpec spec() const override;
  /// The approval preview (prepare_action); fails with the parser's text.
  [[nodiscard]] std::expected<tools::ToolPreview, std::string> assess(
      const base::json::Value& args, const tools::ToolContext& context) const override;
  /// The call (computer_call); the assessed target plays no part.
  [[nodiscard]] tools::ToolOutput invoke(base::json::Value args, const tools::AssessedTarget& target,
                                         const tools::ToolContext& context,
                                         std::stop_token token) const override;
  /// The call's time limit: see computer_timeout.
  [[nodiscard]] tools::ToolTimeout timeout(const base::json::Value& args) const override;

  /// A copy of the state.
  [[nodiscard]] ComputerToolState state() const;
  /// Copies of single fields of the state.
  [[nodiscard]] std::optional<ScreenshotInfo> latest_screenshot() const;
  [[nodiscard]] std::optional<PhysicalPoint> agent_cursor() const;
  /// The capture scale of the last capture of the monitor; 1 when there was none.
  [[nodiscard]] double monitor_scale(std::uint64_t monitor_index) const;
  /// Makes `info` the latest screenshot, replacing the earlier one whole, and records its capture scale
  /// for its monitor.
  // The state changes as the calls go; the tool object itself stays as it was built.
  void remember_screenshot(ScreenshotInfo info) const;
  void set_agent_cursor(PhysicalPoint point) const;
  void clear_agent_cursor() const;

 private:
  records::ComputerConfig m_config;
  std::shared_ptr<DesktopHandle> m_desktop;
  ComputerRuntime m_runtime;
  mutable std::mutex m_state_mutex;
  mutable ComputerToolState m_state;
};

/// The tool of one run, over the application's desktop and a copy of the run's settings.
[[nodiscard]] std::shared_ptr<ComputerTool> new_computer_tool(std::shared_ptr<DesktopHandle> desktop,
                                                              records::ComputerConfig config,
                                                              ComputerRuntime runtime = {});

/// The tool's definition (name, description, schema) offered to the model under `settings` on a backend
/// that describes itself as `info`: the description names the settle screenshot only in step mode, and
/// ends with " Limits on this computer: " and the backend's notes when screenshots or input are less than
/// fully supported.
[[nodiscard]] records::ToolSpec computer_tool_description(const records::ComputerConfig& settings,
                                                          const records::ComputerInfo& info);

/// 60 seconds, plus one second per full 20 characters (Unicode scalar values) of the `text` argument
/// when the arguments are an object with a string `text`. Read from the raw arguments, for every action.
[[nodiscard]] tools::ToolTimeout computer_timeout(const base::json::Value& args);

}  // namespace tolvar::computer_use
