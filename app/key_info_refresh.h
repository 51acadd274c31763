#pragma once
// The refreshes of the OpenRouter key information: one fetch at a time for the whole program, shared by
// whoever asks while it runs. Runs ask at their end and do not wait; the command and the background
// refresh wait for the answer. A key service that never answers then holds one task and one connection
// until its idle limit ends the fetch, however many runs end or checks are asked for meanwhile.
//
// A fetch runs as a task of the given registry, so the program's end stops it, and one asked for after
// that (a run that the end stops asks at its end) asks nothing. A run that ends while a fetch is under
// way asks for one more after it (only one, however many runs ask): what it spent may not be counted in
// the answer under way. A changed key, or a changed address to ask at, stops the fetch under way, which
// asks with the key or at the address before, and one more follows with those set now: whoever waits
// gets the answer for them. Each ask names the address in force (OpenRouter's base URL), so a change of
// it is seen by the first ask after it, whoever made the change.
//
//   refresh.request(tasks, address, fetch);                  // at a run's end: returns at once
//   auto info = refresh.fetch_and_wait(tasks, address, fetch, token);  // the command: shares the fetch
//   refresh.key_changed();                                   // the OpenRouter key was set or deleted
//
// Thread-safe. Must outlive the tasks it starts.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/runtime/task_registry.h"
#include "records/openrouter_key_info.h"

namespace tolvar::app {

class KeyInfoRefresh {
 public:
  /// One fetch of the key information: none when it failed or asked nothing. It gives up when its token
  /// stops.
  using Fetch = std::function<std::optional<records::OpenRouterKeyInfo>(std::stop_token)>;

  KeyInfoRefresh() = default;
  KeyInfoRefresh(const KeyInfoRefresh&) = delete;
  KeyInfoRefresh& operator=(const KeyInfoRefresh&) = delete;

  /// Starts `fetch` as a task of `tasks` unless a fetch is under way; then one more is run after it.
  /// `address` is where a fetch asks now: one other than the last ask's counts as a changed key.
  /// Returns at once.
  void request(base::runtime::TaskRegistry& tasks, std::string_view address, Fetch fetch);

  /// The answer of the fetch under way, or of one started now with `fetch`, for the key and the address
  /// set when it answers: waits for it, or until `token` stops (none then; the fetch goes on for the
  /// others). `address` is as for request.
  [[nodiscard]] std::optional<records::OpenRouterKeyInfo> fetch_and_wait(base::runtime::TaskRegistry& tasks,
                                                                         std::string_view address,
                                                                         Fetch fetch, std::stop_token token);

  /// The key has changed: the fetch under way is stopped, and one more runs after it.
  void key_changed();

  /// How many times the key has changed so far: a check asked after a change names another number than
  /// one asked before it.
  [[nodiscard]] std::uint64_t key_version() const;

  /// Whether a fetch is under way, and how many wait for its answer; for tests.
  [[nodiscard]] bool fetching() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  // Counts a change of the key (or of the address, when `address` differs from the last one asked at),
  // and has the fetch under way stopped and run again; `lock` holds m_mutex. Returns that fetch's stop,
  // to be requested once the lock is let go.
  std::stop_source changed(std::unique_lock<std::mutex>& lock);
  std::stop_source address_asked(std::unique_lock<std::mutex>& lock, std::string_view address);
  // Starts the task of a fetch; the caller has called begin_fetch, and holds no lock.
  void start(base::runtime::TaskRegistry& tasks, Fetch fetch);
  // Notes the start of a fetch; `lock` holds m_mutex.
  void begin_fetch(std::unique_lock<std::mutex>& lock);
  // The stop of the fetch under way.
  std::stop_source current_fetch() const;
  // Records the end of a fetch with its answer, and tells whether to fetch again: when `may_go_on` and a
  // run asked or the key changed meanwhile. Otherwise no fetch is under way any more.
  bool finish(std::optional<records::OpenRouterKeyInfo> answer, bool may_go_on);

  mutable std::mutex m_mutex;
  std::condition_variable_any m_done;
  bool m_fetching = false;
  std::size_t m_waiting = 0;
  /// A run asked, or the key changed, while a fetch was under way.
  bool m_again = false;
  /// The address the last ask named.
  std::string m_address;
  /// Calls of key_changed so far.
  std::uint64_t m_key_version = 0;
  /// Changes of the key or the address so far, and how many there had been when the fetch under way
  /// started.
  std::uint64_t m_key_changes = 0;
  std::uint64_t m_fetch_key = 0;
  /// Stops the fetch under way alone.
  std::stop_source m_fetch_stop;
  /// Fetches ended so far, the answer of the latest and the key changes before it started.
  std::uint64_t m_ended = 0;
  std::optional<records::OpenRouterKeyInfo> m_answer;
  std::uint64_t m_answer_key = 0;
};

}  // namespace tolvar::app
