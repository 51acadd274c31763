#!/usr/bin/env python3
"""Whole agent runs through run_probe against a stand-in of a provider.

The stand-in is Python's own HTTP server speaking the streaming chat format as OpenRouter documents it
(chunked "text/event-stream" bodies of JSON chunks ending with "data: [DONE]", JSON error bodies, the
generation lookup), and in two scenarios the Anthropic Messages and Gemini streaming formats, so the
clients are checked against a server that shares no code with them. Each scenario
runs one probe in a fresh data folder and workspace and then checks the printed run events, the requests
the provider received, the files on disk and the rows of the database with Python's sqlite3 module.

    run_probe_test.py PATH_TO_run_probe
"""
import http.server
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import urllib.parse

PROBE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.environ.get("TOLVAR_BUILD_DIR", "build"),
                                                           "testing", "run_probe")
MODEL = "vendor/model-1"
OTHER_MODEL = "vendor/model-2"
# Probe runs take seconds (a retry waits about one); a hung one fails the test instead of the CI job.
PROBE_TIMEOUT_S = 60
PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def check_eq(got, want, what):
    check(got == want, f"{what}: got {got!r}, want {want!r}")


# --- the provider's wire format -------------------------------------------------------------------

def sse(obj):
    text = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
    return f"data: {text}\n\n"


def chunk(delta=None, finish=None, gen="gen-1", model=MODEL, usage=None):
    obj = {"id": gen, "object": "chat.completion.chunk", "created": 1760000000, "model": model,
           "choices": [] if delta is None and finish is None else
           [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    if usage is not None:
        obj["usage"] = usage
    return sse(obj)


def tool_fragment(arguments, call_id=None, name=None):
    fragment = {"index": 0, "function": {"arguments": arguments}}
    if call_id is not None:
        fragment["id"] = call_id
        fragment["type"] = "function"
        fragment["function"]["name"] = name
    return {"tool_calls": [fragment]}


def usage(prompt, completion, cost):
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion,
            "cost": cost}


def text_answer(text, gen="gen-2", model=MODEL):
    """A whole streamed answer of `text` with its usage and the end marker."""
    return Stream([": OPENROUTER PROCESSING\n\n",
                   chunk({"role": "assistant", "content": text}, gen=gen, model=model),
                   chunk(finish="stop", gen=gen, model=model),
                   chunk(gen=gen, model=model, usage=usage(900, 5, 0.0002)),
                   sse("[DONE]")])


def write_call(call_id, arguments, gen="gen-1"):
    """A streamed answer that asks for fs_write, its arguments spread over three chunks."""
    cut1, cut2 = len(arguments) // 3, 2 * len(arguments) // 3
    return Stream([chunk({"role": "assistant", "content": None}, gen=gen),
                   chunk(tool_fragment(arguments[:cut1], call_id, "fs_write"), gen=gen),
                   chunk(tool_fragment(arguments[cut1:cut2]), gen=gen),
                   chunk(tool_fragment(arguments[cut2:]), gen=gen),
                   chunk(finish="tool_calls", gen=gen),
                   chunk(gen=gen, usage=usage(1200, 40, 0.0011)),
                   sse("[DONE]")])


class Stream:
    """A 200 event stream, each piece one chunk of the chunked body; `broken` closes the connection
    after the pieces without the terminating chunk."""

    def __init__(self, pieces, broken=False):
        self.pieces, self.broken = pieces, broken


class Json:
    def __init__(self, status, body, headers=()):
        self.status, self.body, self.headers = status, body, list(headers)


def error_reply(status, message, headers=()):
    return Json(status, {"error": {"message": message, "type": "server_error", "code": status}}, headers)


class Provider(http.server.ThreadingHTTPServer):
    """Answers chat requests and generation lookups from two scripts; records every request."""

    daemon_threads = True

    def __init__(self, chat, generation=()):
        super().__init__(("127.0.0.1", 0), Handler)
        self.chat, self.generation = list(chat), list(generation)
        self.requests = []
        self.lock = threading.Lock()

    def next_reply(self, path):
        with self.lock:
            script = self.chat if is_chat_path(path) else self.generation
            if not script:
                return error_reply(500, f"no scripted reply for {path}")
            return script.pop(0)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/api/v1"


def is_chat_path(path):
    """A model turn in any of the three wire formats."""
    return path.endswith("/chat/completions") or path.endswith("/messages") or \
        path.endswith(":streamGenerateContent")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self, method):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        parsed = urllib.parse.urlsplit(self.path)
        with self.server.lock:
            self.server.requests.append({"method": method, "path": parsed.path,
                                         "query": urllib.parse.parse_qs(parsed.query),
                                         "headers": {k.lower(): v for k, v in self.headers.items()},
                                         "body": json.loads(body) if body else None})
        reply = self.server.next_reply(parsed.path)
        if isinstance(reply, Json):
            data = json.dumps(reply.body).encode()
            self.send_response(reply.status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            for name, value in reply.headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        for piece in reply.pieces:
            data = piece.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        if reply.broken:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(b"0\r\n\r\n")

    def do_POST(self):
        self.handle_one("POST")

    def do_GET(self):
        self.handle_one("GET")


# --- one probe run ----------------------------------------------------------------------------------

class Run:
    """One probe run in a fresh data folder and workspace; the folders go when the scenario ends."""

    def __init__(self, chat, generation=()):
        self.folder = tempfile.mkdtemp(prefix="tolvar-run-probe-")
        self.data = os.path.join(self.folder, "data")
        self.workspace = os.path.join(self.folder, "workspace")
        os.makedirs(self.workspace)
        self.provider = Provider(chat, generation)
        self.thread = threading.Thread(target=self.provider.serve_forever, daemon=True)
        self.thread.start()

    def probe(self, text, *options, models=(MODEL,), provider="openrouter", key="sk-or-test"):
        args = [PROBE, "--base-url", self.provider.url, "--provider", provider, "--model", models[0],
                "--data", self.data, "--root", self.workspace, "--key", key]
        for model in models[1:]:
            args += ["--also", model]
        args += list(options) + [text]
        # The stand-in is on 127.0.0.1; a proxy configured on the machine must not get in between.
        env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        done = subprocess.run(args, capture_output=True, text=True, timeout=PROBE_TIMEOUT_S, env=env)
        check_eq(done.returncode, 0, f"exit status of {text!r} (stderr: {done.stderr[-2000:]})")
        self.lines = done.stdout.splitlines()
        self.events = [json.loads(line) for line in self.lines]
        return self.events

    def chat_requests(self):
        return [r for r in self.provider.requests if is_chat_path(r["path"])]

    def generation_requests(self):
        return [r for r in self.provider.requests if r["path"].endswith("/generation")]

    def rows(self, sql, *params):
        db = sqlite3.connect(os.path.join(self.data, "tolvar-agent.db"))
        try:
            db.row_factory = sqlite3.Row
            return [dict(row) for row in db.execute(sql, params)]
        finally:
            db.close()

    def close(self):
        self.provider.shutdown()
        self.provider.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def types(events):
    return [e["type"] for e in events]


def of_type(events, kind):
    return [e for e in events if e["type"] == kind]


def outcome(events):
    finished = of_type(events, "run_finished")
    return finished[-1]["outcome"] if finished else None


# --- scenarios --------------------------------------------------------------------------------------

def approved_write():
    arguments = json.dumps({"path": "notes/hello.txt", "content": "Hello, world\n"})
    with Run([write_call("call_w1", arguments), text_answer("Wrote the file.")]) as run:
        events = run.probe("Write a greeting to notes/hello.txt", "--answer", '{"response":"approve_once"}')
        check_eq(outcome(events), {"kind": "completed"}, "approved write: outcome")
        check_eq(types(events), ["run_started", "model_switched", "step_started", "usage", "message_done",
                                 "tool_call_requested", "approval_pending", "tool_decision", "tool_result",
                                 "message_done", "step_started", "text_delta", "usage", "message_done",
                                 "run_finished"], "approved write: events")
        pending = of_type(events, "approval_pending")[0]["request"]
        check_eq((pending["tool"], pending["risk"], pending["reason"], pending["detail"]["kind"]),
                 ("fs_write", "write", "write action", "diff"), "approved write: approval request")
        check_eq(of_type(events, "tool_decision")[0]["by"], "user", "approved write: decided by")
        result = of_type(events, "tool_result")[0]
        check_eq(result["is_error"], False, "approved write: tool result")
        with open(os.path.join(run.workspace, "notes", "hello.txt"), encoding="utf-8") as f:
            check_eq(f.read(), "Hello, world\n", "approved write: the file")

        chat = run.chat_requests()
        check_eq(len(chat), 2, "approved write: chat requests")
        first, second = chat[0]["body"], chat[1]["body"]
        check_eq(first["messages"][0]["role"], "system", "approved write: system prompt first")
        check_eq(second["messages"][0], first["messages"][0], "approved write: same system prompt")
        tool_message = of_type(events, "message_done")[1]["message"]
        output_text = tool_message["parts"][0]["parts"][0]["text"]
        # The tool call travels on the assistant message with its arguments as compact JSON text, and
        # the result is a tool message of its own (the message mapping of the chat format).
        check_eq(second["messages"][1:], [
            {"content": "Write a greeting to notes/hello.txt", "role": "user"},
            {"content": None, "role": "assistant", "tool_calls": [
                {"function": {"arguments": json.dumps(json.loads(arguments), separators=(",", ":"),
                                                      sort_keys=True),
                              "name": "fs_write"},
                 "id": "call_w1", "type": "function"}]},
            {"content": output_text, "role": "tool", "tool_call_id": "call_w1"},
        ], "approved write: second request's messages")
        target = os.path.join(os.path.realpath(run.workspace), "notes", "hello.txt")
        check_eq(output_text, f"wrote 13 bytes to {target} (create)", "approved write: the tool's text")
        check_eq(chat[0]["headers"].get("authorization"), "Bearer sk-or-test", "approved write: key sent")

        session = events[0]["session_id"]
        run_id = events[0]["run_id"]
        messages = run.rows("SELECT role, json FROM messages WHERE session_id = ? ORDER BY seq", session)
        check_eq([m["role"] for m in messages], ["user", "assistant", "tool", "assistant"],
                 "approved write: stored messages")
        stored = [json.loads(m["json"]) for m in messages]
        done = [e["message"] for e in of_type(events, "message_done")]
        check_eq(stored[1:], done, "approved write: stored messages are those of message_done")
        usage_rows = run.rows("SELECT message_id, provider, model_actual, input_tokens, output_tokens, cost_usd,"
                              " cost_source FROM usage_events WHERE run_id = ? ORDER BY ts_ms, rowid", run_id)
        check_eq(usage_rows, [
            {"message_id": done[0]["id"], "provider": "openrouter", "model_actual": MODEL,
             "input_tokens": 1200, "output_tokens": 40, "cost_usd": 0.0011, "cost_source": "provider_reported"},
            {"message_id": done[2]["id"], "provider": "openrouter", "model_actual": MODEL,
             "input_tokens": 900, "output_tokens": 5, "cost_usd": 0.0002, "cost_source": "provider_reported"},
        ], "approved write: usage rows")
        calls = run.rows("SELECT id, session_id, run_id, tool, args, risk, decision, decided_by, result_summary,"
                         " is_error, duration_ms FROM tool_calls")
        check_eq(len(calls), 1, "approved write: tool-call rows")
        if calls:
            call = calls[0]
            duration = call.pop("duration_ms")
            check(duration is not None and duration >= 0, "approved write: tool-call duration")
            check_eq(call, {"id": "call_w1", "session_id": session, "run_id": run_id, "tool": "fs_write",
                            "args": json.dumps(json.loads(arguments), separators=(",", ":"), sort_keys=True),
                            "risk": "write", "decision": "allow", "decided_by": "user",
                            "result_summary": result["summary"], "is_error": 0}, "approved write: tool-call row")
        audit = run.rows("SELECT run_id, kind, tool, detail FROM audit_log")
        check_eq(audit, [{"run_id": run_id, "kind": "tool_call", "tool": "fs_write",
                          "detail": json.dumps({"by": "user", "call_id": "call_w1", "decision": "allow",
                                                "error": False, "summary": result["summary"]},
                                               separators=(",", ":"), ensure_ascii=False)}],
                 "approved write: audit rows")
        check_eq(run.rows("SELECT json FROM settings WHERE key = 'learned_caps'"), [{"json": "{}"}],
                 "approved write: learned capabilities saved")


def denied_write():
    arguments = json.dumps({"path": "keep.txt", "content": "replaced\n", "mode": "overwrite"})
    with Run([write_call("call_d1", arguments), text_answer("Understood.")]) as run:
        with open(os.path.join(run.workspace, "keep.txt"), "w", encoding="utf-8") as f:
            f.write("original\n")
        events = run.probe("Replace keep.txt", "--answer", '{"response":"deny","feedback":"not that file"}')
        check_eq(outcome(events), {"kind": "completed"}, "denied write: outcome")
        check_eq(of_type(events, "tool_decision")[0]["decision"], "deny", "denied write: decision")
        with open(os.path.join(run.workspace, "keep.txt"), encoding="utf-8") as f:
            check_eq(f.read(), "original\n", "denied write: the file is untouched")
        chat = run.chat_requests()
        check_eq(len(chat), 2, "denied write: chat requests")
        if len(chat) == 2:
            check_eq(chat[1]["body"]["messages"][-1],
                     {"content": "ERROR: User denied this action. Feedback: not that file", "role": "tool",
                      "tool_call_id": "call_d1"}, "denied write: the model receives the denial")
        calls = run.rows("SELECT decision, decided_by, is_error, duration_ms FROM tool_calls")
        check_eq(calls, [{"decision": "deny", "decided_by": "user", "is_error": 1, "duration_ms": None}],
                 "denied write: tool-call row")


def denied_when_no_answer_is_left():
    arguments = json.dumps({"path": "new.txt", "content": "x"})
    with Run([write_call("call_n1", arguments), text_answer("OK.")]) as run:
        events = run.probe("Write new.txt")
        check_eq(of_type(events, "tool_decision")[0]["decision"], "deny", "no answer: decision")
        check(not os.path.exists(os.path.join(run.workspace, "new.txt")), "no answer: no file")
        chat = run.chat_requests()
        if len(chat) == 2:
            check_eq(chat[1]["body"]["messages"][-1]["content"], "ERROR: User denied this action.",
                     "no answer: the model receives the denial")


def rate_limited_then_retried():
    with Run([error_reply(429, "Rate limit exceeded"), text_answer("Hi there.")]) as run:
        events = run.probe("Hello")
        check_eq(outcome(events), {"kind": "completed"}, "429: outcome")
        check_eq(types(events), ["run_started", "model_switched", "step_started", "provider_error",
                                 "step_started", "text_delta", "usage", "message_done", "run_finished"],
                 "429: events")
        error = of_type(events, "provider_error")[0]
        check_eq((error["error"]["kind"], error["error"]["status"], error["error"]["message"]),
                 ("rate_limited", 429, "Rate limit exceeded"), "429: the error")
        delay = error["action"].removeprefix("retry in ").removesuffix(" ms")
        check(error["action"].startswith("retry in ") and 1000 <= int(delay) <= 1249,
              f"429: retry action {error['action']!r}")
        check_eq([r["body"]["model"] for r in run.chat_requests()], [MODEL, MODEL], "429: models asked")


def two_server_errors_move_on():
    chat = [error_reply(500, "upstream failed"), error_reply(500, "upstream failed again"),
            text_answer("From the second model.", model=OTHER_MODEL)]
    with Run(chat) as run:
        events = run.probe("Hello", models=(MODEL, OTHER_MODEL))
        check_eq(outcome(events), {"kind": "completed"}, "500s: outcome")
        check_eq(types(events), ["run_started", "model_switched", "step_started", "provider_error",
                                 "step_started", "provider_error", "model_switched", "step_started",
                                 "text_delta", "usage", "message_done", "run_finished"], "500s: events")
        errors = of_type(events, "provider_error")
        check(errors[0]["action"].startswith("retry in "), f"500s: first action {errors[0]['action']!r}")
        check_eq(errors[1]["action"], "next model (server error)", "500s: second action")
        check_eq(of_type(events, "model_switched")[1],
                 {"type": "model_switched", "from": f"openrouter:{MODEL}", "to": f"openrouter:{OTHER_MODEL}",
                  "reason": "server error"}, "500s: model_switched")
        check_eq(of_type(events, "step_started")[2]["fallback_reason"], "server error", "500s: step reason")
        check_eq([r["body"]["model"] for r in run.chat_requests()], [MODEL, MODEL, OTHER_MODEL],
                 "500s: models asked")
        stored = run.rows("SELECT json FROM messages WHERE role = 'assistant'")
        check_eq([json.loads(m["json"]).get("fallback_reason") for m in stored], ["server error"],
                 "500s: the answer carries its fallback reason")


def broken_stream_reconciled():
    broken = Stream([chunk({"role": "assistant", "content": "Partial answ"}, gen="gen-77")], broken=True)
    generation = [Json(404, {"error": {"message": "Generation not found"}}),
                  Json(200, {"data": {"id": "gen-77", "total_cost": 0.0042, "native_tokens_prompt": 1500,
                                      "native_tokens_completion": 60, "native_tokens_reasoning": 7}})]
    with Run([broken, text_answer("Whole answer.")], generation) as run:
        events = run.probe("Hello", "--reconcile-delays", "0.05,0.1,0.2")
        check_eq(outcome(events), {"kind": "completed"}, "broken stream: outcome")
        check_eq(types(events), ["run_started", "model_switched", "step_started", "text_delta", "stream_reset",
                                 "provider_error", "step_started", "text_delta", "usage", "message_done",
                                 "run_finished"], "broken stream: events")
        check_eq(of_type(events, "provider_error")[0]["error"]["generation_id"], "gen-77",
                 "broken stream: the error names the generation")
        lookups = run.generation_requests()
        check_eq([(r["method"], r["query"]) for r in lookups], [("GET", {"id": ["gen-77"]})] * 2,
                 "broken stream: generation lookups")
        rows = run.rows("SELECT input_tokens, cached_input_tokens, output_tokens, reasoning_tokens, cost_usd,"
                        " cost_source, fallback_reason FROM usage_events WHERE message_id IS NULL")
        check_eq(rows, [{"input_tokens": 1500, "cached_input_tokens": 0, "output_tokens": 60,
                         "reasoning_tokens": 7, "cost_usd": 0.0042, "cost_source": "provider_reported",
                         "fallback_reason": "interrupted: Interrupted"}], "broken stream: corrected usage row")


# --- the Anthropic Messages and Gemini wire formats ---------------------------------------------------

def anthropic_event(obj):
    return f"event: {obj['type']}\ndata: {json.dumps(obj, separators=(',', ':'))}\n\n"


def anthropic_turn(blocks, stop, usage_in, usage_out, message_id, model="claude-test-1"):
    """A whole streamed message: `blocks` is a list of ("text", text) or ("tool", id, name, arguments)."""
    events = [anthropic_event({"type": "message_start", "message": {
        "id": message_id, "type": "message", "role": "assistant", "content": [], "model": model,
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": usage_in, "cache_read_input_tokens": 0, "output_tokens": 1}}})]
    for index, block in enumerate(blocks):
        if block[0] == "text":
            events.append(anthropic_event({"type": "content_block_start", "index": index,
                                           "content_block": {"type": "text", "text": ""}}))
            events.append(anthropic_event({"type": "content_block_delta", "index": index,
                                           "delta": {"type": "text_delta", "text": block[1]}}))
        else:
            _, call_id, name, arguments = block
            events.append(anthropic_event({"type": "content_block_start", "index": index, "content_block": {
                "type": "tool_use", "id": call_id, "name": name, "input": {}}}))
            cut = len(arguments) // 2
            for piece in (arguments[:cut], arguments[cut:]):
                events.append(anthropic_event({"type": "content_block_delta", "index": index,
                                               "delta": {"type": "input_json_delta", "partial_json": piece}}))
        events.append(anthropic_event({"type": "content_block_stop", "index": index}))
        events.append(anthropic_event({"type": "ping"}))
    events.append(anthropic_event({"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                   "usage": {"output_tokens": usage_out}}))
    events.append(anthropic_event({"type": "message_stop"}))
    return Stream(events)


def gemini_chunk(parts=None, finish=None, usage=None, response_id="resp-1"):
    obj = {"candidates": [{"index": 0}], "modelVersion": "gemini-test-001", "responseId": response_id}
    if parts is not None:
        obj["candidates"][0]["content"] = {"parts": parts, "role": "model"}
    if finish is not None:
        obj["candidates"][0]["finishReason"] = finish
    if usage is not None:
        obj["usageMetadata"] = usage
    return f"data: {json.dumps(obj, separators=(',', ':'))}\r\n\r\n"


def whole_run_in(provider, first, second, key):
    """An approved fs_write through `provider`'s wire format: the events, the file and the rows."""
    arguments = json.dumps({"path": "notes/hello.txt", "content": "Hello, world\n"})
    with Run([first(arguments), second]) as run:
        events = run.probe("Write a greeting to notes/hello.txt", "--answer", '{"response":"approve_once"}',
                           provider=provider, key=key, models=("model-x",))
        check_eq(outcome(events), {"kind": "completed"}, f"{provider}: outcome")
        check_eq(types(events), ["run_started", "model_switched", "step_started", "usage", "message_done",
                                 "tool_call_requested", "approval_pending", "tool_decision", "tool_result",
                                 "message_done", "step_started", "text_delta", "usage", "message_done",
                                 "run_finished"], f"{provider}: events")
        check_eq(of_type(events, "tool_result")[0]["is_error"], False, f"{provider}: tool result")
        with open(os.path.join(run.workspace, "notes", "hello.txt"), encoding="utf-8") as f:
            check_eq(f.read(), "Hello, world\n", f"{provider}: the file")
        check_eq(of_type(events, "text_delta")[0]["text"], "Wrote the file.", f"{provider}: the answer")
        tool_message = of_type(events, "message_done")[1]["message"]
        output_text = tool_message["parts"][0]["parts"][0]["text"]
        usage_rows = run.rows("SELECT provider, input_tokens, output_tokens FROM usage_events ORDER BY ts_ms, rowid")
        check_eq([row["provider"] for row in usage_rows], [provider, provider], f"{provider}: usage rows")
        return run.chat_requests(), of_type(events, "tool_call_requested")[0], output_text, usage_rows


def anthropic_whole_run():
    chat, requested, output_text, usage_rows = whole_run_in(
        "anthropic",
        lambda arguments: anthropic_turn([("tool", "toolu_01", "fs_write", arguments)], "tool_use", 1200, 40,
                                         "msg_a"),
        anthropic_turn([("text", "Wrote the file.")], "end_turn", 900, 5, "msg_b"),
        key="sk-ant-test")
    check_eq(requested["call"]["id"], "toolu_01", "anthropic: the call's id")
    check_eq([(r["input_tokens"], r["output_tokens"]) for r in usage_rows], [(1200, 40), (900, 5)],
             "anthropic: usage")
    check_eq(len(chat), 2, "anthropic: chat requests")
    if len(chat) != 2:
        return
    first, second = chat
    check_eq((first["path"], first["headers"].get("x-api-key"), first["headers"].get("anthropic-version")),
             ("/api/v1/messages", "sk-ant-test", "2023-06-01"), "anthropic: endpoint and headers")
    check_eq(first["body"]["system"][0]["cache_control"], {"type": "ephemeral"}, "anthropic: cached system block")
    check_eq(second["body"]["system"], first["body"]["system"], "anthropic: same system block")
    check_eq(second["body"]["messages"], [
        {"content": [{"text": "Write a greeting to notes/hello.txt", "type": "text"}], "role": "user"},
        {"content": [{"id": "toolu_01", "input": {"content": "Hello, world\n", "path": "notes/hello.txt"},
                      "name": "fs_write", "type": "tool_use"}], "role": "assistant"},
        {"content": [{"content": [{"text": output_text, "type": "text"}], "is_error": False,
                      "tool_use_id": "toolu_01", "type": "tool_result"}], "role": "user"},
    ], "anthropic: second request's messages")


def gemini_whole_run():
    chat, requested, output_text, usage_rows = whole_run_in(
        "gemini",
        lambda arguments: Stream([
            gemini_chunk(parts=[{"functionCall": {"name": "fs_write", "args": json.loads(arguments)},
                                 "thoughtSignature": "c2lnbmF0dXJl"}]),
            gemini_chunk(finish="STOP", usage={"promptTokenCount": 1200, "candidatesTokenCount": 40})]),
        Stream([gemini_chunk(parts=[{"text": "Wrote the file."}], response_id="resp-2"),
                gemini_chunk(finish="STOP", usage={"promptTokenCount": 900, "candidatesTokenCount": 5},
                             response_id="resp-2")]),
        key="AIza-test")
    call_id = requested["call"]["id"]
    check(re.fullmatch(r"gemini_1_[0-9a-f]{32}", call_id) is not None, f"gemini: a made-up call id {call_id!r}")
    check_eq(requested["call"].get("provider_meta"), {"thoughtSignature": "c2lnbmF0dXJl"},
             "gemini: the signature is kept")
    check_eq([(r["input_tokens"], r["output_tokens"]) for r in usage_rows], [(1200, 40), (900, 5)], "gemini: usage")
    check_eq(len(chat), 2, "gemini: chat requests")
    if len(chat) != 2:
        return
    first, second = chat
    check_eq((first["path"], first["query"], first["headers"].get("x-goog-api-key")),
             ("/api/v1/models/model-x:streamGenerateContent", {"alt": ["sse"]}, "AIza-test"),
             "gemini: endpoint and key")
    check("systemInstruction" in first["body"], "gemini: system instruction")
    # The made-up id never goes back; the signature does, beside its call.
    check_eq(second["body"]["contents"], [
        {"parts": [{"text": "Write a greeting to notes/hello.txt"}], "role": "user"},
        {"parts": [{"functionCall": {"args": {"content": "Hello, world\n", "path": "notes/hello.txt"},
                                     "name": "fs_write"},
                    "thoughtSignature": "c2lnbmF0dXJl"}], "role": "model"},
        {"parts": [{"functionResponse": {"name": "fs_write", "response": {"result": output_text}}}],
         "role": "user"},
    ], "gemini: second request's contents")


def refused_launches():
    """A blank message is refused before anything is stored or sent; a bad option is a usage error."""
    with Run([]) as run:
        base = [PROBE, "--base-url", run.provider.url, "--provider", "openrouter", "--model", MODEL,
                "--data", run.data]
        blank = subprocess.run(base + [" \t "], capture_output=True, text=True, timeout=PROBE_TIMEOUT_S)
        check_eq((blank.returncode, blank.stdout, blank.stderr), (1, "", "run_probe: empty message\n"),
                 "blank message")
        check_eq(run.rows("SELECT COUNT(*) AS n FROM messages"), [{"n": 0}], "blank message: nothing stored")
        bad = subprocess.run(base + ["--answer", '{"response":"maybe"}', "Hello"], capture_output=True,
                             text=True, timeout=PROBE_TIMEOUT_S)
        check_eq((bad.returncode, bad.stdout), (2, ""), "unreadable answer")
        check_eq(run.provider.requests, [], "refused launches: nothing sent")


def main():
    for scenario in (approved_write, denied_write, denied_when_no_answer_is_left, rate_limited_then_retried,
                     two_server_errors_move_on, broken_stream_reconciled, anthropic_whole_run, gemini_whole_run,
                     refused_launches):
        print("scenario", scenario.__name__, file=sys.stderr)
        scenario()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        return 1
    print("all scenarios passed", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
