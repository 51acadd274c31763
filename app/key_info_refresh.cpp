#include "app/key_info_refresh.h"

#include <memory>
#include <utility>

namespace tolvar::app {

void KeyInfoRefresh::request(base::runtime::TaskRegistry& tasks, std::string_view address, Fetch fetch) {
  std::stop_source under_way(std::nostopstate);
  {
    std::unique_lock lock(m_mutex);
    under_way = address_asked(lock, address);
    if (m_fetching) {
      m_again = true;
    } else {
      begin_fetch(lock);
      lock.unlock();
      start(tasks, std::move(fetch));
      return;
    }
  }
  under_way.request_stop();
}

std::optional<records::OpenRouterKeyInfo> KeyInfoRefresh::fetch_and_wait(base::runtime::TaskRegistry& tasks,
                                                                         std::string_view address,
                                                                         Fetch fetch, std::stop_token token) {
  std::unique_lock lock(m_mutex);
  std::stop_source under_way = address_asked(lock, address);
  // The fetch under way, or the one started now, is the next to end.
  const std::uint64_t awaited = m_ended + 1;
  if (!m_fetching) {
    begin_fetch(lock);
    lock.unlock();
    start(tasks, std::move(fetch));
    lock.lock();
  } else if (under_way.stop_possible()) {
    lock.unlock();
    under_way.request_stop();
    lock.lock();
  }
  ++m_waiting;
  // An answer for a key or an address changed since is not the one asked for: the fetch after it is.
  const bool ended = m_done.wait(
      lock, token, [&] { return m_ended >= awaited && (m_answer_key == m_key_changes || !m_fetching); });
  --m_waiting;
  if (!ended) return std::nullopt;
  return m_answer;
}

void KeyInfoRefresh::key_changed() {
  std::stop_source under_way(std::nostopstate);
  {
    std::unique_lock lock(m_mutex);
    ++m_key_version;
    under_way = changed(lock);
  }
  under_way.request_stop();
}

std::uint64_t KeyInfoRefresh::key_version() const {
  const std::scoped_lock lock(m_mutex);
  return m_key_version;
}

std::stop_source KeyInfoRefresh::changed(std::unique_lock<std::mutex>&) {
  ++m_key_changes;
  if (!m_fetching) return std::stop_source(std::nostopstate);
  m_again = true;
  return m_fetch_stop;
}

std::stop_source KeyInfoRefresh::address_asked(std::unique_lock<std::mutex>& lock, std::string_view address) {
  if (address == m_address) return std::stop_source(std::nostopstate);
  m_address = address;
  return changed(lock);
}

bool KeyInfoRefresh::fetching() const {
  const std::scoped_lock lock(m_mutex);
  return m_fetching;
}

std::size_t KeyInfoRefresh::waiting() const {
  const std::scoped_lock lock(m_mutex);
  return m_waiting;
}

void KeyInfoRefresh::begin_fetch(std::unique_lock<std::mutex>&) {
  m_fetching = true;
  m_fetch_key = m_key_changes;
  m_fetch_stop = std::stop_source();
}

std::stop_source KeyInfoRefresh::current_fetch() const {
  const std::scoped_lock lock(m_mutex);
  return m_fetch_stop;
}

void KeyInfoRefresh::start(base::runtime::TaskRegistry& tasks, Fetch fetch) {
  // Ends the fetch without an answer when the task's body does not finish: it was never run (no thread
  // could be started) or it threw. Otherwise the fetches would count as under way for ever.
  auto unfinished = [](KeyInfoRefresh* refresh) { (void)refresh->finish(std::nullopt, false); };
  std::unique_ptr<KeyInfoRefresh, decltype(unfinished)> guard(this, unfinished);
  tasks.spawn("openrouter key info",
              [fetch = std::move(fetch), guard = std::move(guard)](std::stop_token token) mutable {
                KeyInfoRefresh& refresh = *guard;
                for (bool again = true; again;) {
                  std::stop_source own = refresh.current_fetch();
                  const std::stop_callback program_end(token, [&own] { own.request_stop(); });
                  // One asked for as the program ends starts stopped: it asks nothing.
                  std::optional<records::OpenRouterKeyInfo> answer =
                      own.stop_requested() ? std::nullopt : fetch(own.get_token());
                  again = refresh.finish(std::move(answer), !token.stop_requested());
                }
                (void)guard.release();
              });
}

bool KeyInfoRefresh::finish(std::optional<records::OpenRouterKeyInfo> answer, bool may_go_on) {
  bool again = false;
  {
    std::unique_lock lock(m_mutex);
    ++m_ended;
    m_answer = std::move(answer);
    m_answer_key = m_fetch_key;
    again = may_go_on && m_again;
    m_again = false;
    if (again)
      begin_fetch(lock);
    else
      m_fetching = false;
  }
  m_done.notify_all();
  return again;
}

}  // namespace tolvar::app
