#pragma once
// The database schema as its list of migrations. Batch i (counting from 0) brings a database from
// schema version i to i + 1; the version lives in SQLite's `user_version` header field, and a database
// at version 0 is empty.

#include <array>
#include <string_view>

namespace tolvar::storage {

/// Version 1: the whole first schema (seven tables, four indexes).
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

/// Version 2: the running usage totals that budgets and summaries read instead of summing a whole
/// month of rows on every model call, and an index for a message's usage.
///
/// A row of `usage_windows` holds exactly what the totals query over one filter would give: the
/// filter (a session, or everything since an instant; either of them for one provider), the sums and
/// counts, and the last row counted (by time then row id for a time window, by row id for a session
/// window: the order in which SQLite visits the rows when it sums them through `usage_ts` and
/// `usage_session`). The triggers keep every window exact for every writer of the file, older program
/// versions and the sqlite3 program included: a row added after a window's last row is added to it, in
/// the same order and with the same arithmetic as the plain sum, so its figures stay equal to the
/// plain sum's to the last bit; any other change to a row a window counts (a row inserted before its
/// last row, a replaced, updated or deleted row, a sum that would leave 64-bit integers or finite
/// doubles) drops the window, and the next query sums it afresh. The sums are nullable and nothing is
/// checked, so no trigger can make a write of usage fail.
inline constexpr std::string_view kSchemaVersion2 =
    R"sql(CREATE INDEX usage_message ON usage_events(message_id);
CREATE TABLE usage_windows (
  id INTEGER PRIMARY KEY,
  session_id TEXT,
  since_ms INTEGER,
  provider TEXT,
  last_ts_ms INTEGER,
  last_row INTEGER,
  calls INTEGER,
  input_tokens INTEGER,
  cached_input_tokens INTEGER,
  cache_write_tokens INTEGER,
  output_tokens INTEGER,
  reasoning_tokens INTEGER,
  cost_usd REAL,
  estimated_calls INTEGER,
  unknown_cost_calls INTEGER
);
CREATE TRIGGER usage_windows_replace BEFORE INSERT ON usage_events
WHEN EXISTS (SELECT 1 FROM usage_events WHERE id = NEW.id)
BEGIN
  DELETE FROM usage_windows;
END;
CREATE TRIGGER usage_windows_insert AFTER INSERT ON usage_events BEGIN
  DELETE FROM usage_windows
  WHERE (session_id IS NULL OR session_id = NEW.session_id)
    AND (since_ms IS NULL OR NEW.ts_ms >= since_ms)
    AND (provider IS NULL OR provider = NEW.provider)
    AND NOT COALESCE(
      (last_row IS NULL OR CASE WHEN since_ms IS NULL THEN NEW.rowid > last_row
                                ELSE (NEW.ts_ms, NEW.rowid) > (last_ts_ms, last_row) END)
      AND typeof(input_tokens + NEW.input_tokens) = 'integer'
      AND typeof(cached_input_tokens + NEW.cached_input_tokens) = 'integer'
      AND typeof(NEW.cache_write_5m_tokens + NEW.cache_write_1h_tokens) = 'integer'
      AND typeof(cache_write_tokens + (NEW.cache_write_5m_tokens + NEW.cache_write_1h_tokens)) = 'integer'
      AND typeof(output_tokens + NEW.output_tokens) = 'integer'
      AND typeof(reasoning_tokens + NEW.reasoning_tokens) = 'integer'
      AND (NEW.cost_usd IS NULL OR abs(cost_usd + NEW.cost_usd) < 1e999),
      0);
  UPDATE usage_windows SET
    calls = calls + 1,
    input_tokens = input_tokens + NEW.input_tokens,
    cached_input_tokens = cached_input_tokens + NEW.cached_input_tokens,
    cache_write_tokens = cache_write_tokens + (NEW.cache_write_5m_tokens + NEW.cache_write_1h_tokens),
    output_tokens = output_tokens + NEW.output_tokens,
    reasoning_tokens = reasoning_tokens + NEW.reasoning_tokens,
    cost_usd = CASE WHEN NEW.cost_usd IS NULL THEN cost_usd ELSE cost_usd + NEW.cost_usd END,
    estimated_calls = estimated_calls + (NEW.cost_source IN ('computed','estimated')),
    unknown_cost_calls = unknown_cost_calls + (NEW.cost_usd IS NULL),
    last_ts_ms = NEW.ts_ms,
    last_row = NEW.rowid
  WHERE (session_id IS NULL OR session_id = NEW.session_id)
    AND (since_ms IS NULL OR NEW.ts_ms >= since_ms)
    AND (provider IS NULL OR provider = NEW.provider);
END;
CREATE TRIGGER usage_windows_update AFTER UPDATE ON usage_events BEGIN
  DELETE FROM usage_windows
  WHERE ((session_id IS NULL OR session_id = OLD.session_id)
          AND (since_ms IS NULL OR OLD.ts_ms >= since_ms)
          AND (provider IS NULL OR provider = OLD.provider))
     OR ((session_id IS NULL OR session_id = NEW.session_id)
          AND (since_ms IS NULL OR NEW.ts_ms >= since_ms)
          AND (provider IS NULL OR provider = NEW.provider));
END;
CREATE TRIGGER usage_windows_delete AFTER DELETE ON usage_events BEGIN
  DELETE FROM usage_windows
  WHERE (session_id IS NULL OR session_id = OLD.session_id)
    AND (since_ms IS NULL OR OLD.ts_ms >= since_ms)
    AND (provider IS NULL OR provider = OLD.provider);
END;
)sql";

inline constexpr std::array<std::string_view, 2> kMigrations = {kSchemaVersion1, kSchemaVersion2};

/// The schema version of a fully migrated database.
inline constexpr long long kCurrentSchemaVersion = static_cast<long long>(kMigrations.size());

}  // namespace tolvar::storage
