#include "computer-use/desktop_jobs.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "computer-use/capture.h"

namespace tolvar::computer_use {
namespace {

using base::runtime::WaitError;

std::string task_failed(std::string_view why) {
  return fmt::format("backend task failed: {}", why);
}

// What a job gives: its value, or the text of why it has none.
template <typename R>
using Outcome = std::expected<R, std::string>;

// Runs `job` on `pool` (on this thread without one) and waits for it, raced with `token`. A job that
// throws gives "backend task failed: job panicked: {}"; one the pool dropped unrun, "backend task
// failed: job dropped before it ran"; a stop of `token` while waiting, "cancelled".
template <typename F>
auto run_blocking(base::runtime::BlockingPool* pool, F job, std::stop_token token)
    -> Outcome<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto guarded = [job = std::move(job)]() mutable -> Outcome<R> {
    try {
      return Outcome<R>(std::in_place, job());
    } catch (const std::exception& failure) {
      return std::unexpected(task_failed(fmt::format("job panicked: {}", failure.what())));
    } catch (...) {
      return std::unexpected(task_failed("job panicked"));
    }
  };
  if (!pool) return guarded();
  auto handle = pool->submit(std::move(guarded));
  auto result = handle.wait(std::move(token));
  if (result) return std::move(*result);
  if (result.error() == WaitError::Cancelled) return std::unexpected(std::string(kCancelled));
  return std::unexpected(task_failed("job dropped before it ran"));
}

// An input job: waited for to its end, whatever becomes of the caller's token.
template <typename F>
std::expected<void, std::string> run_input(base::runtime::BlockingPool* pool, F job) {
  auto outcome = run_blocking(pool, std::move(job), std::stop_token{});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

}  // namespace

std::expected<WindowSnapshot, std::string> DesktopJobs::window_snapshot_job(std::stop_token token) const {
  return run_blocking(
      m_pool,
      [backend = m_backend] {
        WindowSnapshot snapshot;
        snapshot.foreground = backend->foreground_window();
        snapshot.windows = backend->list_windows();
        return snapshot;
      },
      std::move(token));
}

std::expected<MonitorsAndCursor, std::string> DesktopJobs::monitors_and_cursor_job(
    std::stop_token token) const {
  return run_blocking(
      m_pool,
      [backend = m_backend] {
        auto monitors = backend->list_monitors();
        auto cursor = backend->get_cursor();
        return MonitorsAndCursor{std::move(monitors), std::move(cursor)};
      },
      std::move(token));
}

std::expected<ScreenshotInfo, std::string> DesktopJobs::capture_job(records::ComputerConfig settings,
                                                                    std::uint64_t monitor_index,
                                                                    std::optional<records::ScreenRect> region,
                                                                    std::stop_token token) const {
  auto outcome = run_blocking(
      m_pool,
      [backend = m_backend, settings = std::move(settings), monitor_index, region] {
        return capture_and_encode(*backend, settings, monitor_index, region);
      },
      std::move(token));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

std::expected<CursorPos, std::string> DesktopJobs::cursor_job(std::stop_token token) const {
  auto outcome = run_blocking(
      m_pool, [backend = m_backend] { return backend->get_cursor(); }, std::move(token));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

std::expected<void, std::string> DesktopJobs::click_job(MouseButton button, std::uint8_t count) const {
  return run_input(m_pool, [backend = m_backend, button, count]() -> std::expected<void, std::string> {
    for (std::uint8_t n = 0; n < count; ++n) {
      if (auto pressed = backend->mouse_button(button, true); !pressed) return pressed;
      if (auto released = backend->mouse_button(button, false); !released) return released;
    }
    return {};
  });
}

std::expected<void, std::string> DesktopJobs::left_down_job() const {
  return button_down_job(MouseButton::Left);
}

std::expected<void, std::string> DesktopJobs::left_up_job() const {
  return button_up_job(MouseButton::Left);
}

std::expected<void, std::string> DesktopJobs::button_down_job(MouseButton button) const {
  return run_input(m_pool, [backend = m_backend, button] { return backend->mouse_button(button, true); });
}

std::expected<void, std::string> DesktopJobs::button_up_job(MouseButton button) const {
  return run_input(m_pool, [backend = m_backend, button] { return backend->mouse_button(button, false); });
}

std::expected<void, std::string> DesktopJobs::scroll_job(ScrollDirection direction,
                                                         std::uint32_t amount) const {
  // The parser allows at most 20 clicks; the backend takes a signed count.
  const auto clicks = static_cast<std::int32_t>(std::min<std::uint32_t>(amount, INT32_MAX));
  return run_input(
      m_pool, [backend = m_backend, direction, clicks] { return backend->scroll_wheel(direction, clicks); });
}

std::expected<void, std::string> DesktopJobs::keys_job(std::vector<Key> keys, bool down) const {
  return run_input(m_pool,
                   [backend = m_backend, keys = std::move(keys), down]() -> std::expected<void, std::string> {
                     for (const Key& key : keys) {
                       if (auto sent = backend->key_event(key, down); !sent) return sent;
                     }
                     return {};
                   });
}

std::expected<void, std::string> DesktopJobs::release_all_job() const {
  return run_input(m_pool, [backend = m_backend] { return backend->release_all(); });
}

std::expected<void, std::string> DesktopJobs::move_job(std::int32_t x, std::int32_t y) const {
  return run_input(m_pool, [backend = m_backend, x, y] { return backend->move_cursor(x, y); });
}

std::expected<void, std::string> DesktopJobs::type_job(std::string chunk) const {
  return run_input(m_pool,
                   [backend = m_backend, chunk = std::move(chunk)] { return backend->type_text(chunk); });
}

std::expected<void, std::string> DesktopJobs::tap_job(Key key) const {
  return run_input(m_pool, [backend = m_backend, key]() -> std::expected<void, std::string> {
    if (auto pressed = backend->key_event(key, true); !pressed) return pressed;
    return backend->key_event(key, false);
  });
}

}  // namespace tolvar::computer_use
