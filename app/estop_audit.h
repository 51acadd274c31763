#pragma once
// The emergency stop's audit rows ("estop", "estop_resume"), written on a thread of their own in the
// order the stops and releases happened. The stop answers and tells the pages before its row is
// written: another process that holds the database locked (a backup, sqlite3 open on the file, a long
// write) delays the row, never the stop, and never the commands of any page meanwhile, since the row
// waits for the lock outside any turn of the store's writer (LocalStore::audit_unless_locked). A row is
// not given up when the lock outlasts the store's busy limit; it is written once the lock is free. At the
// end the rows still queued wait no longer than the store's other writes (LocalStore::end_busy_waits).
//
//   EStopAudit audit(store);
//   audit.record("estop", {{"at", now_text}, {"source", "button"}});   // returns at once
//   audit.flush(std::chrono::seconds(5));                              // tests, and the program's end
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/json/value.h"
#include "storage/local_store.h"

namespace tolvar::app {

class EStopAudit {
 public:
  /// How long the rows still queued when the object goes may wait for a locked database: the store's
  /// busy limit, as long as a stop's own write could wait before it was written off the loop. The end
  /// the store's waits were given already (the program's end) comes first.
  static constexpr std::chrono::milliseconds kDrainLimit = storage::kBusyTimeout;
  /// A row that fails for another reason than the lock is tried this many times before it is dropped
  /// (and logged): a damaged database will not heal while the program runs.
  static constexpr int kMaxFailures = 5;

  explicit EStopAudit(std::shared_ptr<storage::LocalStore> store);
  EStopAudit(const EStopAudit&) = delete;
  EStopAudit& operator=(const EStopAudit&) = delete;
  /// Writes the rows still queued, waiting for a locked database until the end of the store's waits
  /// (LocalStore::end_busy_waits, set here to kDrainLimit from now when it is not set yet) or kDrainLimit,
  /// whichever comes first; those it could not write are logged.
  ~EStopAudit();

  /// Queues the row of kind `kind` (no run, no tool) with `detail`; returns at once.
  void record(std::string kind, base::json::Value detail);
  /// Waits until every row recorded before the call has been written (or given up), at most `within`;
  /// whether they all were.
  [[nodiscard]] bool flush(std::chrono::milliseconds within);

 private:
  struct Row {
    std::string kind;
    base::json::Value detail;
  };

  void run(std::stop_token stop);
  // Waits `delay` before the next try, or less when the object is going; false once the rows still
  // queued are to be given up.
  bool wait_before_retry(std::stop_token stop, std::chrono::milliseconds delay);

  std::shared_ptr<storage::LocalStore> m_store;
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  std::deque<Row> m_rows;
  /// Rows recorded, and rows written or given up, since the start.
  std::uint64_t m_recorded = 0;
  std::uint64_t m_settled = 0;
  /// Set when the object starts to go: the queued rows are written until then.
  std::optional<std::chrono::steady_clock::time_point> m_drain_until;
  // Last: it runs on the members above.
  std::jthread m_writer;
};

}  // namespace tolvar::app
