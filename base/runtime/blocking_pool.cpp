#include "base/runtime/blocking_pool.h"

#include <cassert>
#include <exception>
#include <system_error>

#include "base/log.h"

namespace tolvar::base::runtime {

BlockingPool::BlockingPool(Options options) : m_options(options) {
  assert(m_options.max_threads > 0 && "a pool needs at least one thread");
}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::enqueue(Entry entry) {
  join_retired();
  std::optional<Entry> dropped;
  {
    std::lock_guard lock(m_mutex);
    if (m_shut_down) {
      dropped.emplace(std::move(entry));
    } else {
      m_queue.push_back(std::move(entry));
      // Each idle thread takes one queued job; start a thread for every job beyond them.
      if (m_queue.size() > m_idle && m_threads.size() < m_options.max_threads) {
        auto self = m_threads.emplace(m_threads.end());
        try {
          *self = std::thread(&BlockingPool::worker, this, self);
        } catch (const std::system_error& e) {
          m_threads.erase(self);
          logger("runtime")->error("blocking pool cannot start a thread: {}", e.what());
          // With no thread at all the job would never run; let it end without a result instead.
          if (m_threads.empty()) {
            dropped.emplace(std::move(m_queue.back()));
            m_queue.pop_back();
          }
        }
      }
    }
  }
  m_work.notify_one();
  // A dropped entry finishes its job (without a result) as it is destroyed here, outside the lock.
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    bool has_work =
        m_work.wait_for(lock, m_options.idle_timeout, [&] { return !m_queue.empty() || m_shut_down; });
    --m_idle;
    if (m_shut_down) return;
    if (!has_work) {
      // Idle for too long: hand our own thread object to the next submit or shutdown to join.
      m_retired.splice(m_retired.end(), m_threads, self);
      return;
    }
    Entry entry = std::move(m_queue.front());
    m_queue.pop_front();
    auto running = m_running.insert(m_running.end(), entry.stop);
    lock.unlock();
    try {
      entry.run(entry.stop.get_token());
    } catch (const std::exception& e) {
      logger("runtime")->error("blocking job failed: {}", e.what());
    } catch (...) {
      logger("runtime")->error("blocking job failed with an unknown exception");
    }
    entry = Entry{};
    lock.lock();
    m_running.erase(running);
  }
}

void BlockingPool::join_retired() {
  std::list<std::thread> retired;
  {
    std::lock_guard lock(m_mutex);
    retired.swap(m_retired);
  }
  for (std::thread& thread : retired)
    thread.join();
}

void BlockingPool::shutdown() {
  std::deque<Entry> dropped;
  std::list<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    m_shut_down = true;
    dropped.swap(m_queue);
    for (std::stop_source& stop : m_running)
      stop.request_stop();
    threads.splice(threads.end(), m_threads);
    threads.splice(threads.end(), m_retired);
  }
  m_work.notify_all();
  dropped.clear();
  for (std::thread& thread : threads) {
    assert(thread.get_id() != std::this_thread::get_id() && "a blocking pool shut down from its own thread");
    thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

}  // namespace tolvar::base::runtime
