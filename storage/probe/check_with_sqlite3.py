#!/usr/bin/env python3
"""Checks a database made through the store with the sqlite3 command-line program: the exact schema
(every table, column declaration, index, the foreign key and its cascade, the triggers of the running
usage totals), schema version 2, WAL journal mode, a clean integrity and foreign-key check, query plans
that use the indexes for loading messages and for the usage totals, and running totals that equal the
plain sums, also after rows were written by the sqlite3 program itself.

Usage: check_with_sqlite3.py PATH_TO_store_probe
"""

import os
import re
import subprocess
import sys
import tempfile

# The schema, written out independently of the store's own text (the triggers are checked by what they
# do, below).
EXPECTED_SCHEMA = {
    "sessions": """CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL)""",
    "messages": """CREATE TABLE messages (id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, seq INTEGER NOT NULL,
        role TEXT NOT NULL, json TEXT NOT NULL, created_at TEXT NOT NULL)""",
    "messages_session": "CREATE INDEX messages_session ON messages(session_id, seq)",
    "tool_calls": """CREATE TABLE tool_calls (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
        run_id TEXT NOT NULL, tool TEXT NOT NULL, args TEXT NOT NULL, risk TEXT, decision TEXT NOT NULL,
        decided_by TEXT, duration_ms INTEGER, result_summary TEXT, is_error INTEGER NOT NULL,
        created_at TEXT NOT NULL)""",
    "usage_events": """CREATE TABLE usage_events (id TEXT PRIMARY KEY, ts TEXT NOT NULL,
        ts_ms INTEGER NOT NULL, session_id TEXT NOT NULL, run_id TEXT NOT NULL, message_id TEXT,
        provider TEXT NOT NULL, model_requested TEXT NOT NULL, model_actual TEXT NOT NULL,
        input_tokens INTEGER NOT NULL, cached_input_tokens INTEGER NOT NULL,
        cache_write_5m_tokens INTEGER NOT NULL, cache_write_1h_tokens INTEGER NOT NULL,
        output_tokens INTEGER NOT NULL, reasoning_tokens INTEGER NOT NULL, image_count INTEGER NOT NULL,
        cost_usd REAL, cost_source TEXT NOT NULL, fallback_reason TEXT)""",
    "usage_ts": "CREATE INDEX usage_ts ON usage_events(ts_ms)",
    "usage_session": "CREATE INDEX usage_session ON usage_events(session_id)",
    "usage_run": "CREATE INDEX usage_run ON usage_events(run_id)",
    "usage_message": "CREATE INDEX usage_message ON usage_events(message_id)",
    "usage_windows": """CREATE TABLE usage_windows (id INTEGER PRIMARY KEY, session_id TEXT, since_ms INTEGER,
        provider TEXT, last_ts_ms INTEGER, last_row INTEGER, calls INTEGER, input_tokens INTEGER,
        cached_input_tokens INTEGER, cache_write_tokens INTEGER, output_tokens INTEGER,
        reasoning_tokens INTEGER, cost_usd REAL, estimated_calls INTEGER, unknown_cost_calls INTEGER)""",
    "price_catalog": "CREATE TABLE price_catalog (key TEXT PRIMARY KEY, json TEXT NOT NULL, fetched_at TEXT NOT NULL)",
    "settings": "CREATE TABLE settings (key TEXT PRIMARY KEY, json TEXT NOT NULL)",
    "audit_log": """CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, run_id TEXT,
        kind TEXT NOT NULL, tool TEXT, detail TEXT NOT NULL)""",
}

TRIGGERS = {"usage_windows_replace", "usage_windows_insert", "usage_windows_update", "usage_windows_delete"}

# Which index each lookup must use (a fragment of its EXPLAIN QUERY PLAN), and what must not appear. The
# running totals rely on the order in which the session and time sums visit their rows: by row id
# through usage_session, by time then row id through usage_ts.
EXPECTED_PLANS = {
    "load_messages": ("SEARCH messages USING INDEX messages_session (session_id=?)", "TEMP B-TREE"),
    "load_message_page": ("SEARCH messages USING INDEX messages_session (session_id=? AND seq<?)", "TEMP B-TREE"),
    "load_messages_after": ("SEARCH messages USING INDEX messages_session (session_id=? AND seq>?)", "TEMP B-TREE"),
    # Sorted by the store: SQLite's sort of a long list spills to files.
    "query_sessions": ("SCAN sessions", "TEMP B-TREE"),
    "last_sequence": ("SEARCH messages USING COVERING INDEX messages_session (session_id=?)", None),
    "message_sequence": ("SEARCH messages USING INDEX sqlite_autoindex_messages_1 (id=?)", None),
    "shift_sequences": ("SEARCH messages USING INDEX messages_session (session_id=? AND seq>?)", None),
    "totals_session": ("SEARCH usage_events USING INDEX usage_session (session_id=?)", None),
    "totals_session_provider": ("SEARCH usage_events USING INDEX usage_session (session_id=?)", None),
    "totals_message": ("SEARCH usage_events USING INDEX usage_message (message_id=?)", None),
    "totals_since": ("SEARCH usage_events USING INDEX usage_ts (ts_ms>?)", None),
    "totals_run": ("SEARCH usage_events USING INDEX usage_run (run_id=?)", None),
    "totals_window": ("SEARCH usage_events USING INDEX usage_ts (ts_ms>? AND ts_ms<?)", None),
    "totals_since_provider": ("SEARCH usage_events USING INDEX usage_ts (ts_ms>?)", None),
    "recent_output_tokens": ("SCAN usage_events USING INDEX usage_ts", "TEMP B-TREE"),
    "daily_costs": ("SEARCH usage_events USING INDEX usage_ts (ts_ms>?)", None),
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def sqlite3(database, sql):
    result = subprocess.run(["sqlite3", "-batch", "-separator", "|", database, sql], capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        failures.append(f"sqlite3 failed on {sql!r}: {result.stderr.strip()}")
    return result.stdout


def normalized(sql):
    """Line breaks and indentation inside the statements are free."""
    sql = re.sub(r"\s+", " ", sql.strip())
    sql = re.sub(r"\s*([(),])\s*", r"\1", sql)
    return sql.replace(",", ", ")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    probe = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        database = os.path.join(folder, "data", "tolvar-agent.db")
        subprocess.run([probe, "create", database], check=True)

        # Exactly the eight tables, five indexes and four triggers (and SQLite's own table for
        # AUTOINCREMENT).
        rows = sqlite3(database, "SELECT type, name, tbl_name, replace(sql, char(10), ' ') FROM sqlite_schema ORDER BY name").splitlines()
        found, triggers = {}, set()
        for row in rows:
            kind, name, table, sql = row.split("|", 3)
            if name == "sqlite_sequence":
                continue
            if name.startswith("sqlite_autoindex_"):
                check(sql == "", f"{name} should be an automatic primary-key index")
                continue
            if kind == "trigger":
                check(name in TRIGGERS and table == "usage_events", f"trigger {name} on {table}")
                triggers.add(name)
                continue
            found[name] = sql
        check(sorted(found) == sorted(EXPECTED_SCHEMA), f"schema objects: {sorted(found)}")
        check(triggers == TRIGGERS, f"triggers: {sorted(triggers)}")
        for name, expected in EXPECTED_SCHEMA.items():
            check(normalized(found.get(name, "")) == normalized(expected),
                  f"{name}: {found.get(name)!r} differs from {expected!r}")

        # The column declarations as SQLite understood them.
        xinfo = sqlite3(database, "SELECT name, type, \"notnull\", pk FROM pragma_table_xinfo('usage_events')")
        check(xinfo.splitlines()[:3] == ["id|TEXT|0|1", "ts|TEXT|1|0", "ts_ms|INTEGER|1|0"], f"usage_events: {xinfo}")
        foreign = sqlite3(database, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('messages')")
        check(foreign.strip() == "sessions|session_id|id|CASCADE", f"foreign key of messages: {foreign!r}")
        for table in ("tool_calls", "usage_events", "audit_log", "sessions", "settings", "price_catalog",
                      "usage_windows"):
            keys = sqlite3(database, f"SELECT COUNT(*) FROM pragma_foreign_key_list('{table}')")
            check(keys.strip() == "0", f"{table} should have no foreign key")

        check(sqlite3(database, "PRAGMA user_version").strip() == "2", "user_version should be 2")
        check(sqlite3(database, "PRAGMA journal_mode").strip() == "wal", "journal mode should be wal")
        check(sqlite3(database, "PRAGMA integrity_check").strip() == "ok", "integrity check should be ok")
        check(sqlite3(database, "PRAGMA foreign_key_check").strip() == "", "foreign key check should be clean")
        counts = sqlite3(database, "SELECT (SELECT COUNT(*) FROM sessions), (SELECT COUNT(*) FROM messages), "
                                   "(SELECT COUNT(*) FROM usage_events), (SELECT COUNT(*) FROM tool_calls), "
                                   "(SELECT COUNT(*) FROM audit_log), (SELECT COUNT(*) FROM settings), "
                                   "(SELECT COUNT(*) FROM price_catalog)")
        check(counts.strip() == "3|30|60|3|3|2|1", f"row counts: {counts!r}")
        check(sqlite3(database, "SELECT COUNT(*) FROM messages WHERE json(json) != json").strip() == "0",
              "every stored message should be compact JSON")

        # The probe left the totals of March and of a session without usage: they equal the plain sums,
        # and stay equal when the sqlite3 program itself adds a later row, or changes one.
        march = 1772323200000
        plain = f"SELECT COUNT(*), SUM(cost_usd) FROM usage_events WHERE ts_ms >= {march}"
        kept = f"SELECT calls, cost_usd FROM usage_windows WHERE since_ms = {march}"
        check(sqlite3(database, kept) == sqlite3(database, plain), f"March: {sqlite3(database, kept)!r}")
        check(sqlite3(database, "SELECT calls, cost_usd FROM usage_windows WHERE session_id IS NOT NULL").strip()
              == "0|0.0", "the empty session's totals")
        sqlite3(database, "INSERT INTO usage_events VALUES ('cli', 't', 1790000000000, 's', 'r', NULL, 'openai', "
                          "'m', 'm', 1, 0, 0, 0, 1, 0, 0, 0.125, 'computed', NULL)")
        check(sqlite3(database, kept) == sqlite3(database, plain), f"after a row: {sqlite3(database, kept)!r}")
        check(sqlite3(database, kept).startswith("61|"), f"the row was added: {sqlite3(database, kept)!r}")
        sqlite3(database, "UPDATE usage_events SET cost_usd = 1.5 WHERE id = 'cli'")
        check(sqlite3(database, kept) == "", "a changed row drops the totals it was counted in")
        sqlite3(database, "DELETE FROM usage_events WHERE id = 'cli'")

        # The lookups use the indexes.
        statements = subprocess.run([probe, "statements"], check=True, capture_output=True, text=True).stdout
        labels = set()
        for line in statements.splitlines():
            label, sql = line.split("\t", 1)
            labels.add(label)
            plan = sqlite3(database, "EXPLAIN QUERY PLAN " + sql)
            wanted, unwanted = EXPECTED_PLANS[label]
            check(wanted in plan, f"{label}: plan {plan!r} does not use {wanted!r}")
            if unwanted:
                check(unwanted not in plan, f"{label}: plan {plan!r} should not use {unwanted!r}")
        check(labels == set(EXPECTED_PLANS), f"statements: {sorted(labels)}")

        # The history is private.
        check(os.stat(os.path.dirname(database)).st_mode & 0o777 == 0o700, "the data folder should be 0700")
        check(os.stat(database).st_mode & 0o777 == 0o600, "the database file should be 0600")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
