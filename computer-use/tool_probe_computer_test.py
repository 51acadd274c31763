#!/usr/bin/env python3
"""tool_probe runs the computer tool over the recording fake desktop as a run does: argument check,
preview, call, and the backend calls the fake saw."""
import json
import subprocess
import sys

probe = sys.argv[1]


def probe_lines(*args):
    done = subprocess.run([probe, "--fake-desktop", *args], capture_output=True, text=True, timeout=60,
                          check=True)
    return [json.loads(line) for line in done.stdout.splitlines()]


# A key combo: a control action, previewed with the screenshot it takes first, then pressed and released
# in combo order and followed by the settle screenshot.
preview, output, seen = probe_lines("--invoke", "computer", '{"action":"key","combo":"ctrl+c"}')
assert preview["assessment"]["class"] == "control", preview
assert preview["assessment"]["qualifier"] == "control", preview
assert preview["detail"]["kind"] == "computer" and preview["detail"]["keys"] == ["Ctrl+C"], preview
assert preview["detail"]["image"]["width"] == 1280, preview
assert output["is_error"] is False, output
assert output["parts"][0]["text"].startswith("key Ctrl+C\nScreenshot is 1280×720 of monitor 0"), output
assert output["parts"][1]["type"] == "image", output
calls = seen["desktop_calls"]
pressed = [c for c in calls if c.startswith("key_event")]
assert pressed == ["key_event Ctrl down", "key_event 'c' down", "key_event 'c' up", "key_event Ctrl up"], calls

# An observing action is granted by its name and previewed without touching the desktop (the preview only
# asks the backend to describe itself).
preview, seen = probe_lines("computer", '{"action":"cursor_position"}')
assert preview["assessment"]["grant_key"] == "cursor_position", preview
assert set(seen["desktop_calls"]) == {"describe_backend"}, seen

# The schema refuses before the tool; the parser's own texts come back as the error.
(error, seen) = probe_lines("computer", '{"action":"scroll","amount":21}')
assert error == {"error": "invalid arguments: argument `amount` must be ≤ 20"}, error
(error, seen) = probe_lines("computer", '{"action":"hold_key","combo":"ctrl+","ms":10}')
assert error == {"error": "invalid key combo `ctrl+`"}, error
print("ok")
