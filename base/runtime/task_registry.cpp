/*
 * Each task's thread runs its body, then moves its own handle from m_tasks to m_finished. The next
 * spawn or join_all takes the ended handles out and joins them outside the lock, with m_reaping
 * counting those in transit. m_mutex guards all of this state, and m_changed wakes join_all after
 * each ended task and each joined batch.
 */
#include "base/runtime/task_registry.h"

#include <cassert>
#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace tolvar::base::runtime {

TaskRegistry::~TaskRegistry() {
  // The join must come before the members go, since finish() on a task's thread still uses them;
  // the default token never stops, so this wait cannot be cancelled.
  close();
  (void)join_all();
}

void TaskRegistry::close() {
  std::lock_guard lock(m_mutex);
  m_closing = true;
  // Stop callbacks run on this thread with m_mutex held, so they must not call back into the
  // registry.
  for (auto& [id, task] : m_tasks)
    task.thread.request_stop();
}

std::stop_source TaskRegistry::spawn(std::string name, std::move_only_function<void(std::stop_token)> body) {
  reap();
  std::lock_guard lock(m_mutex);
  std::uint64_t id = m_next_id++;
  Task& task = m_tasks[id];
  task.name = std::move(name);
  // Started under the lock, so that the task cannot reach finish() before it is registered.
  try {
    task.thread =
        std::jthread([this, id, name = task.name, body = std::move(body)](std::stop_token stop) mutable {
          // An exception leaving a thread's function would terminate the program, and finish()
          // must run however the body ends.
          try {
            body(std::move(stop));
          } catch (const std::exception& e) {
            logger("runtime")->error("task `{}` failed: {}", name, e.what());
          } catch (...) {
            logger("runtime")->error("task `{}` failed with an unknown exception", name);
          }
          finish(id);
        });
  } catch (const std::system_error& e) {
    logger("runtime")->error("cannot start task `{}`: {}", task.name, e.what());
    // No thread will call finish() for this entry, so leaving it would keep join_all waiting for
    // ever.
    m_tasks.erase(id);
    std::stop_source never_started;
    never_started.request_stop();
    return never_started;
  }
  // Checked under the lock that close() takes, so a task is either seen by its loop or stopped
  // here.
  if (m_closing) task.thread.request_stop();
  return task.thread.get_stop_source();
}

void TaskRegistry::request_stop_all() {
  std::lock_guard lock(m_mutex);
  for (auto& [id, task] : m_tasks)
    task.thread.request_stop();
}

std::expected<void, WaitError> TaskRegistry::join_all(std::stop_token token) {
  for (;;) {
    std::vector<std::jthread> finished;
    {
      std::unique_lock lock(m_mutex);
      for ([[maybe_unused]] const auto& entry : m_tasks)
        assert(entry.second.thread.get_id() != std::this_thread::get_id() &&
               "join_all on one of the registry's tasks");
      // Wakes for every ended task to join it here, and returns once nothing is running or being joined
      // elsewhere (a spawn reaping at the same moment).
      bool woke = m_changed.wait(lock, token,
                                 [&] { return !m_finished.empty() || (m_tasks.empty() && m_reaping == 0); });
      // The wait returns its condition's value, so even with a stopped token ended tasks are
      // joined and an empty registry succeeds.
      if (!woke) return std::unexpected(WaitError::Cancelled);
      if (m_finished.empty()) return {};
      finished = take_finished(lock);
    }
    join(std::move(finished));
  }
}

std::vector<std::string> TaskRegistry::running() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> names;
  names.reserve(m_tasks.size());
  for (const auto& [id, task] : m_tasks)
    names.push_back(task.name);
  return names;
}

void TaskRegistry::finish(std::uint64_t id) {
  {
    std::lock_guard lock(m_mutex);
    auto node = m_tasks.extract(id);
    assert(node && "a task finished twice");
    // The handle is moved, not destroyed: a jthread destroyed on its own thread would try to join
    // itself.
    m_finished.push_back(std::move(node.mapped().thread));
  }
  m_changed.notify_all();
}

void TaskRegistry::reap() {
  std::vector<std::jthread> finished;
  {
    std::unique_lock lock(m_mutex);
    finished = take_finished(lock);
  }
  join(std::move(finished));
}

std::vector<std::jthread> TaskRegistry::take_finished(std::unique_lock<std::mutex>&) {
  std::vector<std::jthread> finished;
  finished.swap(m_finished);
  // Counted in the same locked step as the swap: with two handles taken and both containers empty,
  // m_reaping is 2 and join_all keeps waiting until join() subtracts them.
  m_reaping += finished.size();
  return finished;
}

void TaskRegistry::join(std::vector<std::jthread> finished) {
  if (finished.empty()) return;
  std::size_t count = finished.size();
  finished.clear();  // a jthread joins as it is destroyed
  {
    std::lock_guard lock(m_mutex);
    m_reaping -= count;
  }
  m_changed.notify_all();
}

}  // namespace tolvar::base::runtime
