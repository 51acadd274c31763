#pragma once
// A pool of threads for jobs that block: process waits, directory walks, file reads, key-store calls.
//
// The pool starts threads as jobs arrive, up to `max_threads`; beyond that, jobs queue. A thread that has
// been idle for `idle_timeout` ends. shutdown() (and the destructor) stops the running jobs' tokens, drops
// the queued ones and joins every thread.
//
// submit() hands back a Job: a handle to wait for the result with a stop token (and optionally a
// deadline). Each job gets a stop token of its own, stopped when its Job handle is destroyed: a caller
// that stops waiting and drops the handle thereby tells the job to give up. A job must hold what it needs
// by value or shared_ptr, since it may outlive the caller.
//
//   auto job = pool.submit([pid](std::stop_token) { return wait_for_exit(pid); });
//   auto status = job.wait_until(clock, deadline, run_token);   // result, TimedOut or Cancelled

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/runtime/clock.h"
#include "base/runtime/wait_error.h"

namespace tolvar::base::runtime {

namespace detail {

template <typename R>
struct JobState {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  // Records the end of the job, with or without a result; only the first call counts.
  void finish(std::optional<Stored> value) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      result = std::move(value);
    }
    finished.notify_all();
  }

  std::mutex mutex;
  std::condition_variable_any finished;
  bool done = false;
  std::optional<Stored> result;
  std::stop_source stop;
};

// The queued form of one job. Destroyed without having run (dropped at shutdown) or after its function
// threw, it still finishes the job, without a result, so that nobody waits for it for ever.
template <typename R, typename F>
struct JobRunner {
  JobRunner(std::shared_ptr<JobState<R>> state, F fn) : state(std::move(state)), fn(std::move(fn)) {}
  JobRunner(JobRunner&&) noexcept = default;
  JobRunner& operator=(JobRunner&&) = delete;
  ~JobRunner() {
    if (state) state->finish(std::nullopt);
  }

  void operator()(std::stop_token token) {
    if constexpr (std::is_void_v<R>) {
      invoke(token);
      state->finish(std::monostate{});
    } else {
      state->finish(invoke(token));
    }
  }

  R invoke(std::stop_token token) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
      return fn(std::move(token));
    else
      return fn();
  }

  std::shared_ptr<JobState<R>> state;
  F fn;
};

template <typename F>
using JobResult = std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                     std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>::type;

}  // namespace detail

/// The handle of one submitted job. Move-only; used by one thread at a time.
template <typename R>
class Job {
 public:
  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  /// Stops the job's token (a running job should give up) and does not wait for it.
  ~Job() { release(); }

  /// Waits for the job to end and takes its result. Fails with WaitError::Cancelled when `token` stops
  /// first (the job goes on), and with WaitError::Closed when the job ended without a result (it threw,
  /// or the pool shut down before it ran) or the result was already taken.
  [[nodiscard]] std::expected<R, WaitError> wait(std::stop_token token) {
    auto& s = checked_state();
    std::unique_lock lock(s.mutex);
    if (!s.finished.wait(lock, token, [&] { return s.done; })) return std::unexpected(WaitError::Cancelled);
    return take(s);
  }

  /// Like wait, and also fails with WaitError::TimedOut when `clock` reaches `deadline` first.
  [[nodiscard]] std::expected<R, WaitError> wait_until(MonotonicClock& clock, MonoTime deadline,
                                                       std::stop_token token) {
    auto& s = checked_state();
    std::unique_lock lock(s.mutex);
    auto waited = clock.wait_until(s.finished, lock, std::move(token), deadline, [&] { return s.done; });
    if (!waited) return std::unexpected(waited.error());
    return take(s);
  }

  /// Whether the job has ended (a wait would not block).
  bool finished() const {
    auto& s = checked_state();
    std::lock_guard lock(s.mutex);
    return s.done;
  }

  /// Stops the job's token without giving up the handle.
  void request_stop() { checked_state().stop.request_stop(); }

 private:
  friend class BlockingPool;

  explicit Job(std::shared_ptr<detail::JobState<R>> state) : m_state(std::move(state)) {}

  detail::JobState<R>& checked_state() const {
    assert(m_state && "use of a moved-from Job");
    return *m_state;
  }

  static std::expected<R, WaitError> take(detail::JobState<R>& s) {
    if (!s.result) return std::unexpected(WaitError::Closed);
    auto value = std::move(*s.result);
    s.result.reset();
    if constexpr (std::is_void_v<R>)
      return {};
    else
      return value;
  }

  void release() {
    if (m_state) m_state->stop.request_stop();
    m_state.reset();
  }

  std::shared_ptr<detail::JobState<R>> m_state;
};

class BlockingPool {
 public:
  struct Options {
    /// Threads running at most; further jobs wait in the queue.
    std::size_t max_threads = 64;
    /// How long a thread waits for a job before it ends.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  /// Shuts the pool down; must not run on one of its threads.
  ~BlockingPool();

  /// Runs `fn` on a pool thread: `fn(std::stop_token)` when it takes the job's token, else `fn()`. After
  /// shutdown the job never runs and its Job reports WaitError::Closed. An exception leaving `fn` is
  /// logged and the job ends without a result.
  template <typename F>
  Job<detail::JobResult<std::decay_t<F>>> submit(F&& fn) {
    using R = detail::JobResult<std::decay_t<F>>;
    auto state = std::make_shared<detail::JobState<R>>();
    Entry entry{state->stop, detail::JobRunner<R, std::decay_t<F>>(state, std::forward<F>(fn))};
    enqueue(std::move(entry));
    return Job<R>(std::move(state));
  }

  /// Stops the tokens of the running jobs, drops the queued jobs and joins every thread. Later submits
  /// are dropped at once. Must not run on one of the pool's threads.
  void shutdown();

  /// Threads alive now (running a job or idle).
  std::size_t thread_count() const;

 private:
  struct Entry {
    std::stop_source stop;
    std::move_only_function<void(std::stop_token)> run;
  };

  void enqueue(Entry entry);
  void worker(std::list<std::thread>::iterator self);
  void join_retired();

  const Options m_options;
  mutable std::mutex m_mutex;
  std::condition_variable m_work;
  std::deque<Entry> m_queue;
  std::list<std::stop_source> m_running;
  std::list<std::thread> m_threads;
  std::list<std::thread> m_retired;  // idle threads that have ended, to be joined
  std::size_t m_idle = 0;
  bool m_shut_down = false;
};

}  // namespace tolvar::base::runtime
