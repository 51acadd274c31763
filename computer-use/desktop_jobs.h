#pragma once
// The backend calls of the computer tool, each packaged as a job on the blocking pool.
//
// run() is the one way a job reaches the backend; the members below it are the sequences that must not
// be split. A job owns what it needs (a reference to the backend, its arguments by value), so it may
// outlive the caller that started it. Sequences that belong together (the presses and releases of a
// multi-click, the keys of one direction of a combo, a tap) run inside one job, so no gap of the caller
// falls between them.
//
// Observation jobs (run with a stop token: window snapshot, monitors and cursor, capture, cursor) wait
// raced with the token: when it stops first the caller gets "cancelled" and the job runs to its end
// alone, its result dropped. Input jobs (run_input) are always waited for to their end: a caller that
// gave up on a press it could no longer see land could not release it afterwards.
//
// A job that throws, or that the pool drops before it runs (shutdown), gives "backend task failed: {}".
//
//   auto cursor = jobs.run(&DesktopBackend::get_cursor, token);        // std::expected<CursorPos, …>
//   TRY(jobs.run_input([x, y](DesktopBackend& b) { return b.move_cursor(x, y); }));

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/wait_error.h"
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

namespace detail {

// What a job that gives R hands its caller: a backend call's own std::expected<T, std::string> is
// flattened into T and its failure, any other result is the value.
template <typename R>
struct JobOutcome {
  using Value = R;
  static std::expected<R, std::string> of(R&& result) {
    return std::expected<R, std::string>(std::move(result));
  }
};
template <typename T>
struct JobOutcome<std::expected<T, std::string>> {
  using Value = T;
  static std::expected<T, std::string> of(std::expected<T, std::string>&& result) {
    return std::move(result);
  }
};

/// "backend task failed: job panicked: {what}", or without `what` "backend task failed: job panicked".
[[nodiscard]] std::string job_panicked(const char* what);
/// "cancelled" for a stopped wait, "backend task failed: job dropped before it ran" otherwise.
[[nodiscard]] std::string job_not_waited(base::runtime::WaitError error);

}  // namespace detail

class DesktopJobs {
 public:
  /// Jobs against `backend` on `pool`; a null pool runs each job on the calling thread.
  DesktopJobs(std::shared_ptr<DesktopBackend> backend, base::runtime::BlockingPool* pool)
      : m_backend(std::move(backend)), m_pool(pool) {}

  /// Runs `job(backend)` as a job and waits for it, raced with `token` (see above). `job` is a callable
  /// or a member of DesktopBackend; a result std::expected<T, std::string> comes back as T or its
  /// failure, any other result as it is.
  template <typename F>
  [[nodiscard]] auto run(F job, std::stop_token token) const
      -> std::expected<typename detail::JobOutcome<std::invoke_result_t<F&, DesktopBackend&>>::Value,
                       std::string>;

  /// Runs the input `job(backend)`, which gives std::expected<void, std::string>, and waits for it to
  /// its end.
  template <typename F>
  [[nodiscard]] std::expected<void, std::string> run_input(F job) const {
    return run(std::move(job), std::stop_token{});
  }

  // Observation sequences.

  /// foreground_window, then list_windows whatever the first gave.
  [[nodiscard]] std::expected<WindowSnapshot, std::string> window_snapshot_job(std::stop_token token) const;
  /// list_monitors, then get_cursor whatever the first gave.
  [[nodiscard]] std::expected<MonitorsAndCursor, std::string> monitors_and_cursor_job(
      std::stop_token token) const;
  /// capture_and_encode with a copy of the settings.
  [[nodiscard]] std::expected<ScreenshotInfo, std::string> capture_job(
      records::ComputerConfig settings, std::uint64_t monitor_index,
      std::optional<records::ScreenRect> region, std::stop_token token) const;

  // Input sequences, waited for to their end; each gives success or the first failure.

  /// `count` times a press and a release of `button`; a failed press is not followed by its release.
  [[nodiscard]] std::expected<void, std::string> click_job(MouseButton button, std::uint8_t count) const;
  /// key_event(key, press) for every key in list order; stops at the first failure.
  [[nodiscard]] std::expected<void, std::string> keys_job(std::vector<Key> keys, Press press) const;
  /// A press of `key` and, only when it succeeded, its release.
  [[nodiscard]] std::expected<void, std::string> tap_job(Key key) const;

 private:
  std::shared_ptr<DesktopBackend> m_backend;
  base::runtime::BlockingPool* m_pool;
};

template <typename F>
auto DesktopJobs::run(F job, std::stop_token token) const
    -> std::expected<typename detail::JobOutcome<std::invoke_result_t<F&, DesktopBackend&>>::Value,
                     std::string> {
  using Outcome = detail::JobOutcome<std::invoke_result_t<F&, DesktopBackend&>>;
  using Result = std::expected<typename Outcome::Value, std::string>;
  // Nothing thrown inside a backend leaves the job.
  auto guarded = [backend = m_backend, job = std::move(job)]() mutable -> Result {
    try {
      return Outcome::of(std::invoke(job, *backend));
    } catch (const std::exception& failure) {
      return std::unexpected(detail::job_panicked(failure.what()));
    } catch (...) {
      return std::unexpected(detail::job_panicked(nullptr));
    }
  };
  if (!m_pool) return guarded();
  auto waited = m_pool->submit(std::move(guarded)).wait(std::move(token));
  if (!waited) return std::unexpected(detail::job_not_waited(waited.error()));
  return std::move(*waited);
}

}  // namespace tolvar::computer_use
