#pragma once
// The refreshes of the OpenRouter key information: one fetch at a time for the whole program, shared by
// whoever asks while it runs. Runs ask at their end and do not wait; the command and the background
// refresh wait for the answer. A key service that never answers then holds one task and one connection
// until its idle limit ends the fetch, however many runs end or checks are asked for meanwhile.
//
// A fetch runs as a task of the given registry, so the program's end stops it. A run that ends while a
// fetch is under way asks for one more after it (only one, however many runs ask): what it spent may
// not be counted in the answer under way.
//
//   refresh.request(tasks, fetch);                         // at a run's end: returns at once
//   auto info = refresh.fetch_and_wait(tasks, fetch, token);  // the command: shares the fetch under way
//
// Thread-safe. Must outlive the tasks it starts.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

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
  /// Returns at once.
  void request(base::runtime::TaskRegistry& tasks, Fetch fetch);

  /// The answer of the fetch under way, or of one started now with `fetch`: waits for it, or until
  /// `token` stops (none then; the fetch goes on for the others).
  [[nodiscard]] std::optional<records::OpenRouterKeyInfo> fetch_and_wait(base::runtime::TaskRegistry& tasks,
                                                                         Fetch fetch, std::stop_token token);

  /// Whether a fetch is under way, and how many wait for its answer; for tests.
  [[nodiscard]] bool fetching() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  // Starts the task of a fetch; the caller has set m_fetching, and holds no lock.
  void start(base::runtime::TaskRegistry& tasks, Fetch fetch);
  // Records the end of a fetch with its answer, and tells whether to fetch again: when `may_go_on` and a
  // run asked meanwhile. Otherwise no fetch is under way any more.
  bool finish(std::optional<records::OpenRouterKeyInfo> answer, bool may_go_on);

  mutable std::mutex m_mutex;
  std::condition_variable_any m_done;
  bool m_fetching = false;
  std::size_t m_waiting = 0;
  /// A run asked while a fetch was under way.
  bool m_again = false;
  /// Fetches ended so far, and the answer of the latest.
  std::uint64_t m_ended = 0;
  std::optional<records::OpenRouterKeyInfo> m_answer;
};

}  // namespace tolvar::app
