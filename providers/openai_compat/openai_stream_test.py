#!/usr/bin/env python3
"""The OpenAI-compatible stream decoding, end to end through stream_probe.

Each case feeds an event-stream body to `stream_probe openai PROVIDER MODEL [IMAGES]` and compares the
printed items with the expected ones. Chunks are written with Python's json module, so the bodies are
what a provider would send, independent of the code under test. The item lines are checked for their
exact key order as well as their values.
"""
import json
import os
import re
import subprocess
import sys

BUILD = os.environ.get("TOLVAR_BUILD_DIR", "build")
PROBE = os.path.join(BUILD, "testing", "stream_probe")
CALL_ID = re.compile(r"^call_[0-9a-f]{32}$")

ITEM_KEYS = {
    "text_delta": ["item", "text"],
    "reasoning_delta": ["item", "text"],
    "tool_call_delta": ["item", "index", "id", "name", "arguments"],
    "tool_call": ["item", "call"],
    "done": ["item", "usage", "model", "generation_id", "usage_reported", "stop_reason"],
    "error": ["item", "error"],
}


def data(value):
    """One event whose data is `value` (a JSON-able object, or a text sent as it is)."""
    text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    return f"data: {text}\n\n"


def chunk(delta=None, finish=None, gen="gen-1", model="vendor/m", usage=None, extra=None):
    obj = {"id": gen, "object": "chat.completion.chunk", "model": model}
    if delta is not None or finish is not None:
        obj["choices"] = [{"index": 0, "delta": delta or {}, "finish_reason": finish}]
    else:
        obj["choices"] = []
    if usage is not None:
        obj["usage"] = usage
    obj.update(extra or {})
    return data(obj)


def tool(index=None, call_id=None, name=None, arguments=None):
    fragment = {}
    if index is not None:
        fragment["index"] = index
    if call_id is not None:
        fragment["id"] = call_id
    function = {}
    if name is not None:
        function["name"] = name
    if arguments is not None:
        function["arguments"] = arguments
    fragment["function"] = function
    return fragment


DONE = "data: [DONE]\n\n"


def usage(input_tokens=0, cached=0, writes=0, output=0, reasoning=0, images=0, cost=None, source="unknown"):
    return {"input_tokens": input_tokens, "cached_input_tokens": cached, "cache_write_5m_tokens": writes,
            "cache_write_1h_tokens": 0, "output_tokens": output, "reasoning_tokens": reasoning,
            "image_count": images, "cost_usd": cost, "cost_source": source}


def done(model="vendor/m", gen="gen-1", reported=False, stop="end_turn", use=None):
    return {"item": "done", "usage": use if use is not None else usage(), "model": model,
            "generation_id": gen, "usage_reported": reported, "stop_reason": stop}


def text(t):
    return {"item": "text_delta", "text": t}


def reasoning(t):
    return {"item": "reasoning_delta", "text": t}


def delta(index, call_id=None, name=None, arguments=""):
    return {"item": "tool_call_delta", "index": index, "id": call_id, "name": name, "arguments": arguments}


def call(call_id, name, args):
    return {"item": "tool_call", "call": {"id": call_id, "name": name, "args": args}}


def error(kind, message, gen="gen-1", status=None):
    return {"item": "error", "error": {"kind": kind, "message": message, "status": status,
                                       "retry_after_ms": None, "generation_id": gen}}


def nested(depth):
    """Arguments text nested `depth` containers deep: {"a":[[...[]...]]}."""
    return '{"a":' + "[" * (depth - 1) + "]" * (depth - 1) + "}"


ANY_CALL_ID = object()

# (name, provider, model, images, body, expected items)
CASES = [
    ("plain answer with usage and [DONE]", "openrouter", "req", 0,
     chunk({"role": "assistant", "content": "Hel"}) + chunk({"content": "lo"}) + chunk(finish="stop")
     + chunk(usage={"prompt_tokens": 12, "completion_tokens": 3, "cost": 0.0012}) + DONE,
     [text("Hel"), text("lo"),
      done(reported=True, use=usage(input_tokens=12, output=3, cost=0.0012, source="provider_reported"))]),
    ("[DONE] framed by spaces and line breaks is still the end marker", "openai", "req", 0,
     chunk({"content": "a"}) + "data:   [DONE]  \n\n",
     [text("a"), done()]),
    ("[DONE] spread over data lines with blank ones is still the end marker", "openai", "req", 0,
     "data: \ndata: [DONE]\ndata: \n\n",
     [done(model="req", gen=None)]),
    ("[done] in lower case is no JSON: skipped, then the body ends unfinished", "openai", "req", 0,
     "data: [done]\n\n",
     [error("interrupted", "stream ended before completion", gen=None)]),
    ("comments, event names and undecodable chunks do not stop the turn", "openrouter", "req", 0,
     ": OPENROUTER PROCESSING\n\n" + "event: message\n" + chunk({"content": "x"}) + "data: {not json\n\n"
     + data([1, 2]) + data('"text"') + chunk({"content": "y"}) + DONE,
     [text("x"), text("y"), done()]),
    ("the first id is the generation id; an empty model keeps the one seen", "openrouter", "req", 0,
     chunk({"content": "a"}, gen="gen-A", model="vendor/real") + chunk({"content": "b"}, gen="gen-B", model="")
     + DONE,
     [text("a"), text("b"), done(model="vendor/real", gen="gen-A")]),
    ("no model ever seen: Done names the requested model", "openai", "gpt-x", 0,
     data({"id": "c1", "choices": [{"delta": {"content": "a"}}]}) + DONE,
     [text("a"), done(model="gpt-x", gen="c1")]),
    ("reasoning then reasoning_content give two items; empty content gives none", "openrouter", "req", 0,
     chunk({"content": "", "reasoning": "a", "reasoning_content": "b"}) + DONE,
     [reasoning("a"), reasoning("b"), done()]),
    ("fragments without index join at their position", "openai", "req", 0,
     chunk({"tool_calls": [tool(call_id="call_1", name="fs_read", arguments='{"pa')]})
     + chunk({"tool_calls": [tool(arguments='th":"a"}')]}) + chunk(finish="tool_calls") + DONE,
     [delta(0, "call_1", "fs_read", '{"pa'), delta(0, None, None, 'th":"a"}'),
      call("call_1", "fs_read", {"path": "a"}), done(stop="tool_use")]),
    ("fragments without index in one array take their positions in it", "openai", "req", 0,
     chunk({"tool_calls": [tool(call_id="c-a", name="fs_read", arguments="{}"),
                           tool(call_id="c-b", name="fs_list", arguments="{}")]}) + DONE,
     [delta(0, "c-a", "fs_read", "{}"), delta(1, "c-b", "fs_list", "{}"),
      call("c-a", "fs_read", {}), call("c-b", "fs_list", {}), done()]),
    ("index 1 streamed before index 0: index 0 comes out first", "openrouter", "req", 0,
     chunk({"tool_calls": [tool(1, "c-b", "fs_list", "{}")]})
     + chunk({"tool_calls": [tool(0, "c-a", "fs_read", '{"path":"x"}')]}) + DONE,
     [delta(1, "c-b", "fs_list", "{}"), delta(0, "c-a", "fs_read", '{"path":"x"}'),
      call("c-a", "fs_read", {"path": "x"}), call("c-b", "fs_list", {}), done()]),
    ("names are appended, a later id replaces an earlier one", "openrouter", "req", 0,
     chunk({"tool_calls": [tool(0, "first", "shell", "")]})
     + chunk({"tool_calls": [tool(0, "second", "_exec", "")]}) + DONE,
     [delta(0, "first", "shell"), delta(0, "second", "_exec"), call("second", "shell_exec", {}), done()]),
    ("no id gets call_ and 32 hex digits; no arguments give {}; cut arguments are kept raw", "openai", "req", 0,
     chunk({"tool_calls": [tool(0, name="fs_list")]})
     + chunk({"tool_calls": [tool(1, "c2", "fs_write", '{"path":"a","content":"b')]}) + DONE,
     [delta(0, None, "fs_list"), delta(1, "c2", "fs_write", '{"path":"a","content":"b'),
      call(ANY_CALL_ID, "fs_list", {}),
      call("c2", "fs_write", {"__invalid_json": '{"path":"a","content":"b'}), done()]),
    ("arguments of white space only give {}; any JSON kind is kept", "openai", "req", 0,
     chunk({"tool_calls": [tool(0, "a", "t", "  \n "), tool(1, "b", "t", "[1,2]"), tool(2, "c", "t", "null")]})
     + DONE,
     [delta(0, "a", "t", "  \n "), delta(1, "b", "t", "[1,2]"), delta(2, "c", "t", "null"),
      call("a", "t", {}), call("b", "t", [1, 2]), call("c", "t", None), done()]),
    ("arguments nested as deep as a stored message can hold are kept", "openai", "req", 0,
     chunk({"tool_calls": [tool(0, "c", "t", nested(124))]}) + DONE,
     [delta(0, "c", "t", nested(124)), call("c", "t", json.loads(nested(124))), done()]),
    ("arguments nested one level deeper are kept as __invalid_json", "openai", "req", 0,
     chunk({"tool_calls": [tool(0, "c", "t", nested(125))]}) + DONE,
     [delta(0, "c", "t", nested(125)), call("c", "t", {"__invalid_json": nested(125)}), done()]),
    ("an error member, even null, ends the turn with the generation id", "openrouter", "req", 0,
     chunk({"content": "partial"}, gen="gen-E") + data({"id": "gen-other", "error": None}),
     [text("partial"), error("server", '{"error":null}', gen="gen-E")]),
    ("a mid-stream rate limit is classified and names the generation", "openrouter", "req", 0,
     chunk({"content": "a"}, gen="gen-R")
     + data({"id": "gen-R", "error": {"code": 429, "message": "Rate limit exceeded"},
             "choices": [{"index": 0, "delta": {"content": "ignored"}, "finish_reason": "error"}]}),
     [text("a"), error("rate_limited", "Rate limit exceeded", gen="gen-R")]),
    ("finish_reason error ends the turn as a server error", "openai", "req", 0,
     chunk({"content": "a"}) + chunk(finish="error", usage={"prompt_tokens": 1}) + DONE,
     [text("a"), error("server", "provider reported finish_reason=error")]),
    ("stop then length: the last finish reason wins", "openai", "req", 0,
     chunk(finish="stop") + chunk(finish="length") + DONE,
     [done(stop="max_tokens")]),
    ("finish reasons map onto stop reasons", "openai", "req", 0,
     chunk(finish="content_filter") + DONE, [done(stop="content_filter")]),
    ("function_call is a tool use", "openai", "req", 0, chunk(finish="function_call") + DONE, [done(stop="tool_use")]),
    ("end_turn ends the turn", "openai", "req", 0, chunk(finish="end_turn") + DONE, [done(stop="end_turn")]),
    ("an unknown finish reason is other", "openai", "req", 0, chunk(finish="weird") + DONE, [done(stop="other")]),
    ("the body ends after tool_calls without [DONE]: calls and Done, no error", "openrouter", "req", 0,
     chunk({"tool_calls": [tool(0, "c", "fs_read", "{}")]}) + chunk(finish="tool_calls"),
     [delta(0, "c", "fs_read", "{}"), call("c", "fs_read", {}), done(stop="tool_use")]),
    ("the body ends with neither [DONE] nor a finish reason", "openrouter", "req", 0,
     chunk({"content": "half"}),
     [text("half"), error("interrupted", "stream ended before completion")]),
    ("an empty body (a 204) ends unfinished", "openai", "req", 0, "",
     [error("interrupted", "stream ended before completion", gen=None)]),
    ("a last event without its blank line is still dispatched", "openai", "req", 0,
     chunk({"content": "a"}) + "data: [DONE]",
     [text("a"), done()]),
    ("events after the final item are not looked at", "openai", "req", 0,
     chunk({"content": "a"}) + DONE + chunk({"content": "late"}) + DONE,
     [text("a"), done()]),
    ("cached and written prompt tokens come out of the input count", "openai", "req", 0,
     chunk(usage={"prompt_tokens": 100, "prompt_tokens_details": {"cached_tokens": 80, "cache_write_tokens": 30},
                  "completion_tokens": 7, "completion_tokens_details": {"reasoning_tokens": 5}}) + DONE,
     [done(reported=True, use=usage(input_tokens=0, cached=80, writes=30, output=7, reasoning=5))]),
    ("cache writes come out of the input count as well", "openai", "req", 0,
     chunk(usage={"prompt_tokens": 100, "prompt_tokens_details": {"cached_tokens": 20, "cache_write_tokens": 30}})
     + DONE,
     [done(reported=True, use=usage(input_tokens=50, cached=20, writes=30))]),
    ("counts that are no non-negative integers count as 0", "openrouter", "req", 0,
     chunk(usage={"prompt_tokens": 12.0, "completion_tokens": -1, "cost": "0.1"}) + DONE,
     [done(reported=True, use=usage())]),
    ("the last usage object wins; a usage that is no object is ignored", "openrouter", "req", 0,
     chunk(usage={"prompt_tokens": 1}) + chunk(usage={"prompt_tokens": 50, "cost": 0}) + chunk(usage=[1])
     + DONE,
     [done(reported=True, use=usage(input_tokens=50, cost=0.0, source="provider_reported"))]),
    ("OpenAI usage has no cost", "openai", "req", 3,
     chunk(usage={"prompt_tokens": 10, "completion_tokens": 2, "cost": 0.0012}) + DONE,
     [done(reported=True, use=usage(input_tokens=10, output=2, images=3))]),
    ("Ollama without usage is free and unreported", "ollama", "llama3", 1,
     data({"id": "chatcmpl-1", "model": "llama3", "choices": [{"delta": {"content": "hi"}, "finish_reason": "stop"}]})
     + DONE,
     [text("hi"), done(model="llama3", gen="chatcmpl-1", use=usage(images=1, cost=0.0, source="free"))]),
    ("OpenRouter without usage has an unknown cost", "openrouter", "req", 2, DONE,
     [done(model="req", gen=None, use=usage(images=2))]),
    ("a line past the decoder's cap ends the turn with a decode error naming it", "openrouter", "req", 0,
     chunk({"content": "a"}) + "data: " + "x" * (1 << 20) + "\n\n",
     [text("a"), error("decode", "event-stream line longer than 1048576 bytes")]),
]


def run_probe(provider, model, images, body):
    args = [PROBE, "openai", provider, model] + ([str(images)] if images else [])
    result = subprocess.run(args, input=body.encode(), capture_output=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"stream_probe exited with {result.returncode}: {result.stderr.decode()!r}")
    lines = result.stdout.decode().splitlines()
    items = []
    for line in lines:
        pairs = json.loads(line, object_pairs_hook=lambda p: p)
        keys = [k for k, _ in pairs]
        item = json.loads(line)
        expected_keys = ITEM_KEYS.get(item.get("item"))
        if keys != expected_keys:
            raise AssertionError(f"keys {keys} of line {line!r}, expected {expected_keys}")
        items.append(item)
    return items


def matches(expected, got):
    if len(expected) != len(got):
        return False
    for e, g in zip(expected, got):
        if e.get("item") == "tool_call" and e["call"]["id"] is ANY_CALL_ID:
            if g.get("item") != "tool_call" or not CALL_ID.match(g["call"]["id"]):
                return False
            e = {"item": "tool_call", "call": dict(e["call"], id=g["call"]["id"])}
        if e != g:
            return False
    return True


def tool_call_cap_case():
    """Arguments past the assembly cap (32 MiB) end the turn with a decode error naming the cap."""
    piece = "x" * 1_000_000
    body = chunk({"tool_calls": [tool(0, "c", "fs_write", "")]})
    body += "".join(chunk({"tool_calls": [tool(0, arguments=piece)]}) for _ in range(34))
    body += DONE
    items = run_probe("openai", "req", 0, body)
    last = items[-1]
    expected = error("decode", "tool-call arguments larger than 33554432 bytes")
    assert last == expected, f"last item {last}"
    assert all(i["item"] == "tool_call_delta" for i in items[:-1]), "only fragments precede the error"
    assert len(items) == 1 + 33 + 1, f"{len(items)} items"


def text_cap_case():
    """An answer past its cap (16 MiB) ends the turn with a decode error naming the cap, after the pieces that fit."""
    piece = "x" * 1_000_000
    body = "".join(chunk({"content": piece}) for _ in range(17)) + DONE
    items = run_probe("openrouter", "req", 0, body)
    last = items[-1]
    expected = error("decode", "answer text larger than 16777216 bytes")
    assert last == expected, f"last item {last}"
    assert len(items) == 16 + 1, f"{len(items)} items"
    assert all(i == text(piece) for i in items[:-1]), "only whole pieces precede the error"


def main():
    failures = 0
    for name, provider, model, images, body, expected in CASES:
        try:
            got = run_probe(provider, model, images, body)
            if not matches(expected, got):
                raise AssertionError("\n  expected " + json.dumps(expected) + "\n  got      " + json.dumps(got))
        except AssertionError as e:
            failures += 1
            print(f"FAIL {name}: {e}")
    for name, case in (("tool-call cap", tool_call_cap_case), ("text cap", text_cap_case)):
        try:
            case()
        except AssertionError as e:
            failures += 1
            print(f"FAIL {name}: {e}")
    total = len(CASES) + 2
    print(f"{total - failures}/{total} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
