#pragma once
// Long-running tasks, each on a thread of its own, owned by one registry: the tasks nobody waits for (a
// run, its stream, a periodic refresh) still end before their owner does.
//
// spawn() starts a named task and gives it a stop token of its own; a task that has ended is reaped (its
// thread joined) by the next spawn or join. join_all() waits until no task is left, which is how tests
// and shutdown make sure that nothing is still running. Destroying the registry stops every task's token
// and joins them all.
//
//   TaskRegistry tasks;
//   tasks.spawn("key-info refresh", [&](std::stop_token stop) { while (sleep_for(clock, 600s, stop))
//   refresh(); });
//   ...
//   ASSERT_TRUE(tasks.join_all());   // in a test, after stopping what it started

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/wait_error.h"

namespace tolvar::base::runtime {

class TaskRegistry {
 public:
  TaskRegistry() = default;
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;
  /// close(), then joins every task. Must not run on one of the registry's tasks.
  ~TaskRegistry();

  /// Starts `body` on a new thread with the task's own stop token, and returns a copy of that token's
  /// source so the spawner can stop the task (a source already stopped when no thread could be started;
  /// that failure is logged and `body` never runs). `name` appears in running() and in the log line written
  /// when an exception leaves `body` (the task then simply ends). Safe to call from any thread, tasks
  /// included.
  std::stop_source spawn(std::string name, std::move_only_function<void(std::stop_token)> body);

  /// Stops the token of every task running now.
  void request_stop_all();
  /// Stops the token of every task running now and of every task spawned from now on, which starts
  /// stopped: for the end of the program, when whatever still ends (a run that asks for something at its
  /// end) must not start work that outlives it.
  void close();

  /// Waits until no task is left and every ended task is joined; tasks spawned while it waits are waited
  /// for too. Fails with WaitError::Cancelled when `token` stops first. Must not run on one of the
  /// registry's tasks.
  [[nodiscard]] std::expected<void, WaitError> join_all(std::stop_token token = {});

  /// The names of the tasks that have not ended yet, in the order they were spawned.
  std::vector<std::string> running() const;

 private:
  struct Task {
    std::string name;
    std::jthread thread;
  };

  void finish(std::uint64_t id);
  // Joins the tasks that have ended, outside the lock.
  void reap();
  // Takes the ended tasks out for joining; `lock` holds m_mutex.
  std::vector<std::jthread> take_finished(std::unique_lock<std::mutex>& lock);
  void join(std::vector<std::jthread> finished);

  mutable std::mutex m_mutex;
  std::condition_variable_any m_changed;
  std::map<std::uint64_t, Task> m_tasks;
  std::vector<std::jthread> m_finished;  // ended, not joined yet
  std::size_t m_reaping = 0;             // being joined by some thread outside the lock
  std::uint64_t m_next_id = 0;
  bool m_closing = false;
};

}  // namespace tolvar::base::runtime
