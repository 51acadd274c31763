#pragma once
// The database schema as its list of migrations. Batch i (counting from 0) brings a database from
// schema version i to i + 1; the version lives in SQLite's `user_version` header field, and a database
// at version 0 is empty.

#include <array>
#include <string_view>

namespace tolvar::storage {

/// The one migration: the whole schema of version 1 (seven tables, four indexes).
inline constexpr std::string_view kSchemaVersion1 = R"sql(CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX messages_session ON messages(session_id, seq);
CREATE TABLE tool_calls (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  args TEXT NOT NULL,
  risk TEXT,
  decision TEXT NOT NULL,
  decided_by TEXT,
  duration_ms INTEGER,
  result_summary TEXT,
  is_error INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE usage_events (
  id TEXT PRIMARY KEY,
  ts TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  message_id TEXT,
  provider TEXT NOT NULL,
  model_requested TEXT NOT NULL,
  model_actual TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  cached_input_tokens INTEGER NOT NULL,
  cache_write_5m_tokens INTEGER NOT NULL,
  cache_write_1h_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  reasoning_tokens INTEGER NOT NULL,
  image_count INTEGER NOT NULL,
  cost_usd REAL,
  cost_source TEXT NOT NULL,
  fallback_reason TEXT
);
CREATE INDEX usage_ts ON usage_events(ts_ms);
CREATE INDEX usage_session ON usage_events(session_id);
CREATE INDEX usage_run ON usage_events(run_id);
CREATE TABLE price_catalog (key TEXT PRIMARY KEY, json TEXT NOT NULL, fetched_at TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  run_id TEXT,
  kind TEXT NOT NULL,
  tool TEXT,
  detail TEXT NOT NULL
);
)sql";

inline constexpr std::array<std::string_view, 1> kMigrations = {kSchemaVersion1};

/// The schema version of a fully migrated database.
inline constexpr long long kCurrentSchemaVersion = static_cast<long long>(kMigrations.size());

}  // namespace tolvar::storage
