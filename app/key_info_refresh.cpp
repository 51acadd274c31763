#include "app/key_info_refresh.h"

#include <memory>
#include <utility>

namespace tolvar::app {

void KeyInfoRefresh::request(base::runtime::TaskRegistry& tasks, Fetch fetch) {
  {
    const std::scoped_lock lock(m_mutex);
    if (m_fetching) {
      m_again = true;
      return;
    }
    m_fetching = true;
  }
  start(tasks, std::move(fetch));
}

std::optional<records::OpenRouterKeyInfo> KeyInfoRefresh::fetch_and_wait(base::runtime::TaskRegistry& tasks,
                                                                         Fetch fetch, std::stop_token token) {
  std::unique_lock lock(m_mutex);
  // The fetch under way, or the one started now, is the next to end.
  const std::uint64_t awaited = m_ended + 1;
  if (!m_fetching) {
    m_fetching = true;
    lock.unlock();
    start(tasks, std::move(fetch));
    lock.lock();
  }
  ++m_waiting;
  const bool ended = m_done.wait(lock, token, [&] { return m_ended >= awaited; });
  --m_waiting;
  if (!ended) return std::nullopt;
  return m_answer;
}

bool KeyInfoRefresh::fetching() const {
  const std::scoped_lock lock(m_mutex);
  return m_fetching;
}

std::size_t KeyInfoRefresh::waiting() const {
  const std::scoped_lock lock(m_mutex);
  return m_waiting;
}

void KeyInfoRefresh::start(base::runtime::TaskRegistry& tasks, Fetch fetch) {
  // Ends the fetch without an answer when the task's body does not finish: it was never run (no thread
  // could be started) or it threw. Otherwise the fetches would count as under way for ever.
  auto unfinished = [](KeyInfoRefresh* refresh) { (void)refresh->finish(std::nullopt, false); };
  std::unique_ptr<KeyInfoRefresh, decltype(unfinished)> guard(this, unfinished);
  tasks.spawn("openrouter key info",
              [fetch = std::move(fetch), guard = std::move(guard)](std::stop_token token) mutable {
                KeyInfoRefresh& refresh = *guard;
                while (refresh.finish(fetch(token), !token.stop_requested())) {
                }
                (void)guard.release();
              });
}

bool KeyInfoRefresh::finish(std::optional<records::OpenRouterKeyInfo> answer, bool may_go_on) {
  bool again = false;
  {
    const std::scoped_lock lock(m_mutex);
    ++m_ended;
    m_answer = std::move(answer);
    again = may_go_on && m_again;
    m_again = false;
    if (!again) m_fetching = false;
  }
  m_done.notify_all();
  return again;
}

}  // namespace tolvar::app
