// Tool-call records and the audit log.

#include <fmt/format.h>

#include "base/log.h"
#include "base/time/rfc3339.h"
#include "base/try.h"
#include "storage/local_store.h"
#include "storage/statements.h"

namespace tolvar::storage {
namespace {

/// The id a new tool-call row is stored under: the call id when it is free, else "{id}#{n}" with n one
/// past the largest such n stored. Providers do reuse call ids (some number them per response), and a
/// later call must not wipe out the record of an earlier one; one query finds the id however often the
/// call id was used before.
std::expected<std::string, StorageError> free_tool_call_id(Connection& connection,
                                                           const std::string& call_id) {
  auto use = TRY(Statement::prepare(connection, sql::kToolCallIdUse));
  TRY(use.bind_all(call_id));
  if (!TRY(use.step())) return call_id;
  if (TRY(use.integer(0)) == 0) return call_id;
  return fmt::format("{}#{}", call_id, TRY(use.integer(1)) + 1);
}

}  // namespace

std::expected<std::string, StorageError> LocalStore::record_tool_call(const ToolCallRecord& record) {
  const auto turn = TRY(write_turn());
  std::string args = base::json::to_json(record.args);
  std::string time = base::time::to_rfc3339_utc(now());
  std::string id = TRY(free_tool_call_id(m_connection, record.id));
  auto insert = TRY(Statement::prepare(m_connection, sql::kInsertToolCall));
  TRY(insert.bind_all(id, record.session_id, record.run_id, record.tool, args, record.risk, record.decision,
                      record.decided_by, record.duration_ms, record.result_summary, record.is_error, time));
  TRY(insert.run());
  return id;
}

std::expected<void, StorageError> LocalStore::insert_audit_row(std::optional<std::string_view> run_id,
                                                               std::string_view kind,
                                                               std::optional<std::string_view> tool,
                                                               const base::json::Value& detail,
                                                               bool* locked) {
  std::string time = base::time::to_rfc3339_utc(now());
  std::string detail_text = base::json::to_json(detail);
  auto insert = TRY(Statement::prepare(m_connection, sql::kInsertAudit));
  TRY(insert.bind_all(time, run_id, kind, tool, detail_text));
  auto inserted = insert.run();
  // Asked before the statement is reset, which may set the connection's error anew.
  if (!inserted && locked != nullptr) *locked = m_connection.last_error_busy();
  return inserted;
}

std::expected<void, StorageError> LocalStore::audit(std::optional<std::string_view> run_id,
                                                    std::string_view kind,
                                                    std::optional<std::string_view> tool,
                                                    const base::json::Value& detail) {
  const auto turn = TRY(write_turn());
  return insert_audit_row(run_id, kind, tool, detail);
}

std::expected<bool, StorageError> LocalStore::audit_unless_locked(std::optional<std::string_view> run_id,
                                                                  std::string_view kind,
                                                                  std::optional<std::string_view> tool,
                                                                  const base::json::Value& detail) {
  // Given up behind a write that waits out another process's lock: the lock is held.
  const auto turn = write_turn();
  if (!turn) return false;
  bool locked = false;
  std::expected<void, StorageError> inserted;
  {
    const BusyWait::NoWait no_wait(m_busy);
    inserted = insert_audit_row(run_id, kind, tool, detail, &locked);
  }
  if (locked) return false;
  if (!inserted) return std::unexpected(std::move(inserted).error());
  return true;
}

void LocalStore::record_tool_activity(const ToolCallRecord& record) {
  auto stored_id = record_tool_call(record);
  base::json::Value detail = base::json::Value::object();
  detail["by"] = record.decided_by ? base::json::Value(*record.decided_by) : base::json::Value(nullptr);
  // The audit row names the tool-call row it belongs to.
  detail["call_id"] = stored_id ? *stored_id : record.id;
  detail["decision"] = record.decision;
  detail["error"] = record.is_error;
  detail["summary"] = record.result_summary;
  // Both failures are only logged: a store failure must never affect a run.
  if (!stored_id)
    base::logger("storage")->error("tool call {} of run {} not recorded: {}", record.id, record.run_id,
                                   stored_id.error().text());
  if (auto audited = audit(record.run_id, "tool_call", record.tool, detail); !audited)
    base::logger("storage")->error("audit row of tool call {} of run {} not stored: {}", record.id,
                                   record.run_id, audited.error().text());
}

}  // namespace tolvar::storage
