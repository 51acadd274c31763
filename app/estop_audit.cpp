#include "app/estop_audit.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace tolvar::app {

namespace {

// The first wait for a locked database and the longest: a row goes in soon after the lock is free,
// and a lock held for long costs a try every quarter of a second.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLongestRetry{250};

std::shared_ptr<spdlog::logger> audit_log() {
  return base::logger("app");
}

}  // namespace

EStopAudit::EStopAudit(std::shared_ptr<storage::LocalStore> store)
    : m_store(std::move(store)), m_writer([this](std::stop_token stop) { run(std::move(stop)); }) {}

EStopAudit::~EStopAudit() {
  // The rows wait no longer than the store's other writes at the end (the stopped runs' last messages).
  m_store->end_busy_waits(kDrainLimit);
  {
    const std::scoped_lock lock(m_mutex);
    m_drain_until = std::chrono::steady_clock::now() + kDrainLimit;
  }
  m_writer.request_stop();
  m_writer.join();
}

void EStopAudit::record(std::string kind, base::json::Value detail) {
  {
    const std::scoped_lock lock(m_mutex);
    m_rows.push_back(Row{.kind = std::move(kind), .detail = std::move(detail)});
    ++m_recorded;
  }
  m_changed.notify_all();
}

bool EStopAudit::flush(std::chrono::milliseconds within) {
  std::unique_lock lock(m_mutex);
  const std::uint64_t target = m_recorded;
  return m_changed.wait_for(lock, within, [&] { return m_settled >= target; });
}

void EStopAudit::run(std::stop_token stop) {
  std::chrono::milliseconds retry = kFirstRetry;
  int failures = 0;
  while (true) {
    Row row;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, stop, [&] { return !m_rows.empty(); });
      if (m_rows.empty()) return;
      row = m_rows.front();
    }
    auto written = m_store->audit_unless_locked(std::nullopt, row.kind, std::nullopt, row.detail);
    bool settled = written && *written;
    if (!written) {
      audit_log()->warn("the audit row {} is not stored yet: {}", row.kind, written.error().text());
      if (++failures >= kMaxFailures) {
        audit_log()->error("the audit row {} was not stored: {}", row.kind, written.error().text());
        settled = true;
      }
    }
    if (settled) {
      {
        const std::scoped_lock lock(m_mutex);
        m_rows.pop_front();
        ++m_settled;
      }
      m_changed.notify_all();
      retry = kFirstRetry;
      failures = 0;
      continue;
    }
    // Another process holds the lock (or the write failed): the row stays first in line.
    if (!wait_before_retry(stop, retry)) break;
    retry = std::min(retry * 2, kLongestRetry);
  }
  const std::scoped_lock lock(m_mutex);
  audit_log()->error("{} audit row(s) of the emergency stop were not stored: the database stayed locked",
                     m_rows.size());
}

bool EStopAudit::wait_before_retry(std::stop_token stop, std::chrono::milliseconds delay) {
  std::unique_lock lock(m_mutex);
  if (!stop.stop_requested()) {
    // Woken early when the object starts to go: from then on the drain's deadline counts.
    m_changed.wait_for(lock, stop, delay, [] { return false; });
    if (!stop.stop_requested()) return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!m_drain_until || now >= *m_drain_until || m_store->busy_waits_ended()) return false;
  lock.unlock();
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delay, *m_drain_until - now));
  return true;
}

}  // namespace tolvar::app
