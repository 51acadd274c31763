#pragma once
// Running one job of a command on the blocking pool and waiting for it: for the key store, the
// vault's key derivation and the desktop's description, which may block for long.

#include <expected>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/wait_error.h"

namespace tolvar::app {

/// "job did not complete: {}" with the wait's kind ("closed" when the job threw or the pool shut down,
/// "cancelled" when the waiting command was stopped): the text of a job that gave no result.
[[nodiscard]] std::string job_failure_text(base::runtime::WaitError error);

/// Runs `fn` on `pool` and waits for its result, or until `token` stops. `fn` must
/// own what it uses (copies and shared pointers): the job may outlive a wait that was given up.
template <typename F>
[[nodiscard]] auto run_blocking(base::runtime::BlockingPool& pool, F&& fn, std::stop_token token = {})
    -> std::expected<base::runtime::detail::JobResult<std::decay_t<F>>, std::string> {
  auto job = pool.submit(std::forward<F>(fn));
  auto result = job.wait(std::move(token));
  if (!result) return std::unexpected(job_failure_text(result.error()));
  return std::move(*result);
}

}  // namespace tolvar::app
