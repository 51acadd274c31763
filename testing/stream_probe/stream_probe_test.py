#!/usr/bin/env python3
"""stream_probe speaks the Anthropic Messages and Gemini stream dialects with the same item lines as the
OpenAI-compatible one.

Bodies are written with Python's json module, as the services would send them, and the printed lines
are compared whole, key order included. The dialects' edges are tested beside their code; this checks
the probe's wiring and its lines.

    stream_probe_test.py PATH_TO_stream_probe
"""
import json
import subprocess
import sys

PROBE = sys.argv[1]
FAILURES = []


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def named(obj):
    return f"event: {obj['type']}\ndata: {compact(obj)}\n\n"


def chunk(obj):
    return f"data: {compact(obj)}\r\n\r\n"


def usage(input_tokens=0, cached=0, w5=0, w1=0, output=0, reasoning=0, images=0):
    return {"input_tokens": input_tokens, "cached_input_tokens": cached, "cache_write_5m_tokens": w5,
            "cache_write_1h_tokens": w1, "output_tokens": output, "reasoning_tokens": reasoning,
            "image_count": images, "cost_usd": None, "cost_source": "unknown"}


def done(use, model, gen, reported, stop):
    return {"item": "done", "usage": use, "model": model, "generation_id": gen, "usage_reported": reported,
            "stop_reason": stop}


ANTHROPIC = "".join([
    named({"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant",
                                                "content": [], "model": "claude-9",
                                                "usage": {"input_tokens": 1200, "cache_read_input_tokens": 800,
                                                          "cache_creation_input_tokens": 300,
                                                          "cache_creation": {"ephemeral_1h_input_tokens": 100},
                                                          "output_tokens": 1}}}),
    named({"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": ""}}),
    named({"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "Hmm"}}),
    named({"type": "content_block_stop", "index": 0}),
    named({"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}}),
    named({"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "Ok"}}),
    named({"type": "content_block_stop", "index": 1}),
    named({"type": "content_block_start", "index": 2,
           "content_block": {"type": "tool_use", "id": "toolu_1", "name": "fs_read", "input": {}}}),
    named({"type": "content_block_delta", "index": 2, "delta": {"type": "input_json_delta", "partial_json": "{\"path\""}}),
    named({"type": "content_block_delta", "index": 2, "delta": {"type": "input_json_delta", "partial_json": ":\"a\"}"}}),
    named({"type": "content_block_stop", "index": 2}),
    named({"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 57}}),
    named({"type": "message_stop"}),
])

GEMINI = "".join([
    chunk({"candidates": [{"content": {"parts": [{"text": "Hmm", "thought": True}, {"text": "Ok"}], "role": "model"}}],
           "modelVersion": "gemini-9", "responseId": "r-1"}),
    chunk({"candidates": [{"content": {"parts": [{"functionCall": {"id": "c1", "name": "fs_read",
                                                                     "args": {"path": "a"}},
                                                    "thoughtSignature": "c2ln"}]},
                           "finishReason": "STOP"}],
           "usageMetadata": {"promptTokenCount": 100, "cachedContentTokenCount": 30, "thoughtsTokenCount": 7,
                             "candidatesTokenCount": 3}}),
])

CASES = [
    ("anthropic: thinking, text, a tool call and usage", "anthropic", ANTHROPIC, [
        {"item": "reasoning_delta", "text": "Hmm"},
        {"item": "text_delta", "text": "Ok"},
        {"item": "tool_call_delta", "index": 2, "id": "toolu_1", "name": "fs_read", "arguments": ""},
        {"item": "tool_call_delta", "index": 2, "id": None, "name": None, "arguments": "{\"path\""},
        {"item": "tool_call_delta", "index": 2, "id": None, "name": None, "arguments": ":\"a\"}"},
        {"item": "tool_call", "call": {"id": "toolu_1", "name": "fs_read", "args": {"path": "a"}}},
        done(usage(1200, 800, 200, 100, 57, images=2), "claude-9", "msg_1", True, "tool_use"),
    ]),
    ("anthropic: a body cut before message_stop", "anthropic", ANTHROPIC[:ANTHROPIC.index("event: content_block_stop")], [
        {"item": "reasoning_delta", "text": "Hmm"},
        {"item": "error", "error": {"kind": "interrupted", "message": "stream ended before message_stop",
                                    "status": None, "retry_after_ms": None, "generation_id": "msg_1"}},
    ]),
    ("gemini: thought, text, a call with its signature and usage", "gemini", GEMINI, [
        {"item": "reasoning_delta", "text": "Hmm"},
        {"item": "text_delta", "text": "Ok"},
        {"item": "tool_call", "call": {"id": "c1", "name": "fs_read", "args": {"path": "a"},
                                       "provider_meta": {"thoughtSignature": "c2ln"}}},
        done(usage(70, 30, output=10, reasoning=7, images=2), "gemini-9", "r-1", True, "tool_use"),
    ]),
    ("gemini: a blocked prompt", "gemini", chunk({"promptFeedback": {"blockReason": "SAFETY"}}), [
        {"item": "error", "error": {"kind": "moderation", "message": "prompt blocked: SAFETY", "status": None,
                                    "retry_after_ms": None, "generation_id": None}},
    ]),
]


def run(dialect, body):
    result = subprocess.run([PROBE, dialect, dialect, "asked-model", "2"], input=body.encode(),
                            capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode()


def main():
    for name, dialect, body, expected in CASES:
        code, out = run(dialect, body)
        want = "".join(compact(item) + "\n" for item in expected)
        if (code, out) != (0, want):
            FAILURES.append(name)
            print(f"FAIL: {name}\n  got ({code}):\n{out}\n  want:\n{want}", file=sys.stderr)
    code, _ = run("mistral", "")
    if code != 2:
        FAILURES.append("an unknown dialect is a usage error")
        print(f"FAIL: an unknown dialect exits with {code}", file=sys.stderr)
    print(f"{len(CASES) + 1 - len(FAILURES)} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
