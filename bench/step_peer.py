#!/usr/bin/env python3
"""A minimal agent loop, the peer of the agent's own step loop in the step benchmark (step_bench.py).

It does what every step of an agent needs and nothing else: one streamed chat request to an
OpenAI-compatible endpoint over one kept-alive connection, the server-sent events parsed into text,
tool calls and usage, the assistant message and its usage row committed to SQLite (WAL journal, the
same tables and indexes as the program's store), then each tool call run (fs_read of a file inside the
workspace) and its result message, tool-call row and audit row committed, until the model answers
without a tool call. No budgets, no pricing, no approvals, no fallback, no run events.

    step_peer.py --base-url URL --model MODEL --key KEY --data DIR --root DIR --prompt FILE TEXT

FILE is a JSON object {"system": text, "tools": [...]} holding the system prompt and tool
declarations the program sent, so both loops send the same requests.
"""
import argparse
import datetime
import http.client
import json
import os
import sqlite3
import time
import urllib.parse
import uuid

SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, seq INTEGER NOT NULL,
  role TEXT NOT NULL, json TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_session ON messages(session_id, seq);
CREATE TABLE IF NOT EXISTS tool_calls (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, run_id TEXT NOT NULL,
  tool TEXT NOT NULL, args TEXT NOT NULL, risk TEXT, decision TEXT NOT NULL, decided_by TEXT,
  duration_ms INTEGER, result_summary TEXT, is_error INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS usage_events (id TEXT PRIMARY KEY, ts TEXT NOT NULL, ts_ms INTEGER NOT NULL,
  session_id TEXT NOT NULL, run_id TEXT NOT NULL, message_id TEXT, provider TEXT NOT NULL,
  model_requested TEXT NOT NULL, model_actual TEXT NOT NULL, input_tokens INTEGER NOT NULL,
  cached_input_tokens INTEGER NOT NULL, cache_write_5m_tokens INTEGER NOT NULL,
  cache_write_1h_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
  reasoning_tokens INTEGER NOT NULL, image_count INTEGER NOT NULL, cost_usd REAL,
  cost_source TEXT NOT NULL, fallback_reason TEXT);
CREATE INDEX IF NOT EXISTS usage_ts ON usage_events(ts_ms);
CREATE INDEX IF NOT EXISTS usage_session ON usage_events(session_id);
CREATE INDEX IF NOT EXISTS usage_run ON usage_events(run_id);
CREATE TABLE IF NOT EXISTS audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, run_id TEXT,
  kind TEXT NOT NULL, tool TEXT, detail TEXT NOT NULL);
"""

READ_LIMIT = 256 * 1024


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Store:
    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA foreign_keys = ON")
        self.db.execute("PRAGMA journal_mode = WAL")
        self.db.execute("PRAGMA busy_timeout = 5000")
        self.db.executescript(SCHEMA)
        self.seq = 0

    def new_session(self):
        session = str(uuid.uuid4())
        t = now_text()
        self.db.execute("INSERT INTO sessions VALUES (?, ?, ?, ?)", (session, "New chat", t, t))
        return session

    def append(self, session, message):
        t = now_text()
        self.db.execute("BEGIN IMMEDIATE")
        (last,) = self.db.execute("SELECT COALESCE(MAX(seq), 0) FROM messages WHERE session_id = ?",
                                  (session,)).fetchone()
        self.db.execute("INSERT INTO messages VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                        "json = excluded.json", (message["id"], session, last + 1, message["role"],
                                                 compact(message), t))
        self.db.execute("UPDATE sessions SET updated_at = ? WHERE id = ?", (t, session))
        self.db.execute("COMMIT")

    def usage(self, session, run, message_id, model, usage):
        t = datetime.datetime.now(datetime.timezone.utc)
        self.db.execute(
            "INSERT OR REPLACE INTO usage_events VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (str(uuid.uuid4()), t.isoformat(), int(t.timestamp() * 1000), session, run, message_id, "openai",
             model, model, usage.get("prompt_tokens", 0), 0, 0, 0, usage.get("completion_tokens", 0), 0, 0,
             None, "unknown", None))

    def tool_call(self, session, run, call, summary, is_error, duration_ms):
        t = now_text()
        self.db.execute("INSERT OR REPLACE INTO tool_calls VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        (call["id"], session, run, call["name"], compact(call["args"]), "read-only", "allow",
                         "policy", duration_ms, summary, int(is_error), t))
        detail = {"by": "policy", "call_id": call["id"], "decision": "allow", "error": is_error,
                  "summary": summary}
        self.db.execute("INSERT INTO audit_log (ts, run_id, kind, tool, detail) VALUES (?, ?, ?, ?, ?)",
                        (t, run, "tool_call", call["name"], compact(detail)))


def read_events(response):
    """The data of each server-sent event of the body, in order."""
    data = []
    for raw in response:
        line = raw.decode("utf-8").rstrip("\r\n")
        if not line:
            if data:
                yield "\n".join(data)
                data = []
            continue
        if line.startswith(":"):
            continue
        field, _, value = line.partition(":")
        if field == "data":
            data.append(value[1:] if value.startswith(" ") else value)
    if data:
        yield "\n".join(data)


def stream_turn(connection, path, headers, body):
    connection.request("POST", path, body=body.encode("utf-8"), headers=headers)
    response = connection.getresponse()
    if response.status != 200:
        raise RuntimeError(f"status {response.status}: {response.read()!r}")
    text, calls, usage, finish = [], {}, {}, None
    for data in read_events(response):
        if data == "[DONE]":
            break
        chunk = json.loads(data)
        if chunk.get("usage"):
            usage = chunk["usage"]
        for choice in chunk.get("choices", []):
            delta = choice.get("delta") or {}
            if delta.get("content"):
                text.append(delta["content"])
            for fragment in delta.get("tool_calls") or []:
                call = calls.setdefault(fragment.get("index", 0), {"id": "", "name": "", "arguments": ""})
                call["id"] = fragment.get("id") or call["id"]
                function = fragment.get("function") or {}
                call["name"] = function.get("name") or call["name"]
                call["arguments"] += function.get("arguments") or ""
            finish = choice.get("finish_reason") or finish
    # The body is read to its end so that the connection can carry the next request.
    response.read()
    tool_calls = [{"id": c["id"], "name": c["name"], "args": json.loads(c["arguments"] or "null")}
                  for _, c in sorted(calls.items())]
    return "".join(text), tool_calls, usage, finish


def fs_read(roots, args):
    """The file's numbered lines, or an error text; the path must stay inside a workspace root."""
    path = args.get("path") if isinstance(args, dict) else None
    if not isinstance(path, str):
        return "`path` is required", True
    for root in roots:
        full = os.path.realpath(os.path.join(root, path))
        if full == root or full.startswith(root + os.sep):
            break
    else:
        return f"{path} is outside the workspace", True
    try:
        with open(full, "rb") as f:
            data = f.read(READ_LIMIT)
    except OSError as error:
        return f"cannot read {path}: {error.strerror}", True
    lines = data.decode("utf-8", "replace").split("\n")
    return "\n".join(f"{n:>6}\t{line}" for n, line in enumerate(lines, 1)), False


def wire_message(message):
    """The message as the chat endpoint takes it."""
    if message["role"] == "tool":
        result = message["parts"][0]
        return {"role": "tool", "tool_call_id": result["call_id"], "content": result["parts"][0]["text"]}
    out = {"role": message["role"]}
    texts = [p["text"] for p in message["parts"] if p["type"] == "text"]
    out["content"] = "".join(texts) if texts else None
    calls = [p for p in message["parts"] if p["type"] == "tool_call"]
    if calls:
        out["tool_calls"] = [{"id": c["id"], "type": "function",
                              "function": {"name": c["name"], "arguments": compact(c["args"])}} for c in calls]
    return out


def main():
    parser = argparse.ArgumentParser()
    for name in ("--base-url", "--model", "--key", "--data", "--root", "--prompt"):
        parser.add_argument(name, required=True)
    parser.add_argument("--max-steps", type=int, default=50)
    parser.add_argument("text")
    options = parser.parse_args()

    with open(options.prompt, encoding="utf-8") as f:
        prompt = json.load(f)
    roots = [os.path.realpath(options.root)]
    os.makedirs(options.data, exist_ok=True)
    store = Store(os.path.join(options.data, "peer.db"))
    session, run = store.new_session(), str(uuid.uuid4())

    url = urllib.parse.urlsplit(options.base_url)
    connection = http.client.HTTPConnection(url.hostname, url.port)
    path = url.path.rstrip("/") + "/chat/completions"
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {options.key}",
               "User-Agent": "peer/1.0"}

    user = {"id": str(uuid.uuid4()), "role": "user", "parts": [{"type": "text", "text": options.text}]}
    store.append(session, user)
    history = [user]
    for _ in range(options.max_steps):
        body = compact({"model": options.model,
                        "messages": [{"role": "system", "content": prompt["system"]}] +
                                    [wire_message(m) for m in history],
                        "tools": prompt["tools"], "stream": True, "max_tokens": 4096,
                        "stream_options": {"include_usage": True}})
        text, calls, usage, _ = stream_turn(connection, path, headers, body)
        parts = ([{"type": "text", "text": text}] if text else []) + \
                [{"type": "tool_call", "id": c["id"], "name": c["name"], "args": c["args"]} for c in calls]
        assistant = {"id": str(uuid.uuid4()), "role": "assistant", "parts": parts,
                     "model_requested": options.model, "model_actual": options.model, "provider": "openai"}
        store.append(session, assistant)
        store.usage(session, run, assistant["id"], options.model, usage)
        history.append(assistant)
        if not calls:
            break
        for call in calls:
            started = time.monotonic()
            if call["name"] == "fs_read":
                output, is_error = fs_read(roots, call["args"])
            else:
                output, is_error = f"unknown tool {call['name']}", True
            duration_ms = int((time.monotonic() - started) * 1000)
            result = {"id": str(uuid.uuid4()), "role": "tool",
                      "parts": [{"type": "tool_result", "call_id": call["id"], "name": call["name"],
                                 "parts": [{"type": "text", "text": output}], "is_error": is_error}]}
            store.append(session, result)
            store.tool_call(session, run, call, output[:200], is_error, duration_ms)
            history.append(result)
    connection.close()


if __name__ == "__main__":
    main()
