#pragma once
// The backend calls of the computer tool, each packaged as a job on the blocking pool.
//
// A job owns what it needs (a reference to the backend, its arguments by value), so it may outlive the
// caller that started it. Sequences that belong together (the presses and releases of a multi-click,
// the keys of one direction of a combo, a tap) run inside one job, so no gap of the caller falls between
// them.
//
// Observation jobs (window snapshot, monitors and cursor, capture, cursor) wait raced with a stop token:
// when it stops first the caller gets "cancelled" and the job runs to its end alone, its result dropped.
// Input jobs are always waited for to their end: a caller that gave up on a press it could no longer see
// land could not release it afterwards.
//
// A job that throws, or that the pool drops before it runs (shutdown), gives "backend task failed: {}".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "computer-use/desktop_backend.h"
#include "computer-use/keys.h"
#include "computer-use/mouse.h"
#include "computer-use/screenshot_info.h"
#include "records/computer_config.h"
#include "records/computer_info.h"

namespace tolvar::computer_use {

/// The failure of a wait that its stop token ended.
inline constexpr std::string_view kCancelled = "cancelled";

/// The foreground window and the window list, as the backend gave them.
struct WindowSnapshot {
  std::optional<WindowInfo> foreground{};
  std::vector<WindowInfo> windows{};
};

/// The monitor list and the cursor position, each with its own failure.
struct MonitorsAndCursor {
  std::expected<std::vector<records::MonitorInfo>, std::string> monitors;
  std::expected<CursorPos, std::string> cursor;
};

class DesktopJobs {
 public:
  /// Jobs against `backend` on `pool`; a null pool runs each job on the calling thread.
  DesktopJobs(std::shared_ptr<DesktopBackend> backend, base::runtime::BlockingPool* pool)
      : m_backend(std::move(backend)), m_pool(pool) {}

  // Observation jobs.

  /// foreground_window, then list_windows whatever the first gave.
  [[nodiscard]] std::expected<WindowSnapshot, std::string> window_snapshot_job(std::stop_token token) const;
  /// list_monitors, then get_cursor whatever the first gave.
  [[nodiscard]] std::expected<MonitorsAndCursor, std::string> monitors_and_cursor_job(
      std::stop_token token) const;
  /// capture_and_encode with a copy of the settings.
  [[nodiscard]] std::expected<ScreenshotInfo, std::string> capture_job(
      records::ComputerConfig settings, std::uint64_t monitor_index,
      std::optional<records::ScreenRect> region, std::stop_token token) const;
  [[nodiscard]] std::expected<CursorPos, std::string> cursor_job(std::stop_token token) const;

  // Input jobs, waited for to their end; each gives success or the first failure.

  /// `count` times a press and a release of `button`; a failed press is not followed by its release.
  [[nodiscard]] std::expected<void, std::string> click_job(MouseButton button, std::uint8_t count) const;
  [[nodiscard]] std::expected<void, std::string> left_down_job() const;
  [[nodiscard]] std::expected<void, std::string> left_up_job() const;
  [[nodiscard]] std::expected<void, std::string> button_down_job(MouseButton button) const;
  [[nodiscard]] std::expected<void, std::string> button_up_job(MouseButton button) const;
  [[nodiscard]] std::expected<void, std::string> scroll_job(ScrollDirection direction,
                                                            std::uint32_t amount) const;
  /// key_event(key, down) for every key in list order; stops at the first failure.
  [[nodiscard]] std::expected<void, std::string> keys_job(std::vector<Key> keys, bool down) const;
  [[nodiscard]] std::expected<void, std::string> release_all_job() const;
  [[nodiscard]] std::expected<void, std::string> move_job(std::int32_t x, std::int32_t y) const;
  [[nodiscard]] std::expected<void, std::string> type_job(std::string chunk) const;
  /// A press of `key` and, only when it succeeded, its release.
  [[nodiscard]] std::expected<void, std::string> tap_job(Key key) const;

 private:
  std::shared_ptr<DesktopBackend> m_backend;
  base::runtime::BlockingPool* m_pool;
};

}  // namespace tolvar::computer_use
