/*
 * Strings backend calls into jobs, which run() executes and waits for. Observations pass on the
 * caller's stop token and may be left running without it, so their lambdas own their arguments.
 * Input sequences go through run_input, which has no token, and end at the first failure. The two
 * detail functions word failures of the job itself, as opposed to those the backend returns.
 */
#include "computer-use/desktop_jobs.h"

#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "computer-use/capture.h"

namespace tolvar::computer_use {

namespace detail {

std::string job_panicked(const char* what) {
  // Null stands for a thrown object that is not a std::exception and so has no text.
  if (!what) return "backend task failed: job panicked";
  return fmt::format("backend task failed: job panicked: {}", what);
}

std::string job_not_waited(base::runtime::WaitError error) {
  if (error == base::runtime::WaitError::Cancelled) return std::string(kCancelled);
  return "backend task failed: job dropped before it ran";
}

}  // namespace detail

std::expected<WindowSnapshot, std::string> DesktopJobs::window_snapshot_job(std::stop_token token) const {
  return run(
      [](DesktopBackend& backend) {
        WindowSnapshot snapshot;
        snapshot.foreground = backend.foreground_window();
        snapshot.windows = backend.list_windows();
        return snapshot;
      },
      std::move(token));
}

std::expected<MonitorsAndCursor, std::string> DesktopJobs::monitors_and_cursor_job(
    std::stop_token token) const {
  return run(
      [](DesktopBackend& backend) {
        auto monitors = backend.list_monitors();
        auto cursor = backend.get_cursor();
        // Both outcomes are stored unchecked, so a failed monitor list still leaves the cursor
        // usable, and the other way round.
        return MonitorsAndCursor{std::move(monitors), std::move(cursor)};
      },
      std::move(token));
}

std::expected<ScreenshotInfo, std::string> DesktopJobs::capture_job(records::ComputerConfig settings,
                                                                    std::uint64_t monitor_index,
                                                                    std::optional<records::ScreenRect> region,
                                                                    std::stop_token token) const {
  return run(
      [settings = std::move(settings), monitor_index, region](DesktopBackend& backend) {
        // run() flattens the returned std::expected, so a capture failure reaches the caller as
        // the job's own failure.
        return capture_and_encode(backend, settings, monitor_index, region);
      },
      std::move(token));
}

std::expected<void, std::string> DesktopJobs::click_job(MouseButton button, std::uint8_t count) const {
  return run_input([button, count](DesktopBackend& backend) -> std::expected<void, std::string> {
    // A count of 2 sends down, up, down, up; 0 sends nothing and succeeds.
    for (std::uint8_t n = 0; n < count; ++n) {
      TRY(backend.mouse_button(button, Press::Down));
      TRY(backend.mouse_button(button, Press::Up));
    }
    return {};
  });
}

std::expected<void, std::string> DesktopJobs::keys_job(std::vector<Key> keys, Press press) const {
  return run_input(
      [keys = std::move(keys), press](DesktopBackend& backend) -> std::expected<void, std::string> {
        // A failure does not undo earlier keys: if the second of three presses fails, the first
        // stays down and the third is never sent.
        for (const Key& key : keys)
          TRY(backend.key_event(key, press));
        return {};
      });
}

std::expected<void, std::string> DesktopJobs::tap_job(Key key) const {
  return run_input([key](DesktopBackend& backend) -> std::expected<void, std::string> {
    TRY(backend.key_event(key, Press::Down));
    return backend.key_event(key, Press::Up);
  });
}

}  // namespace tolvar::computer_use
