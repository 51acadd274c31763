#!/usr/bin/env python3
"""tool_probe runs shell_exec as a run does: the preview, then a real command's output."""
import json
import re
import subprocess
import sys

probe = sys.argv[1]


def probe_lines(*args):
    done = subprocess.run([probe, *args], capture_output=True, text=True, timeout=60, check=True)
    return [json.loads(line) for line in done.stdout.splitlines()]


preview, output = probe_lines("--invoke", "shell_exec", '{"command":"echo hi","shell":"sh"}')
assert preview["assessment"]["tool"] == "shell_exec", preview
assert preview["assessment"]["class"] == "execute", preview
assert preview["detail"]["kind"] == "command" and preview["detail"]["command"] == "echo hi", preview
assert preview["detail"]["shell"] == "sh" and preview["detail"]["timeout_s"] == 60, preview
assert output["is_error"] is False, output
assert re.fullmatch(r"exit code 0 \(\d+\.\d s\)\nhi\n", output["parts"][0]["text"]), output

# The schema with the default settings caps the time limit at 600 s.
(error,) = probe_lines("shell_exec", '{"command":"ls","timeout_s":601}')
assert error == {"error": "invalid arguments: argument `timeout_s` must be ≤ 600"}, error

(_, failed) = probe_lines("--invoke", "shell_exec", '{"command":"echo oops >&2; exit 4"}')
assert failed["is_error"] is True, failed
assert re.fullmatch(r"exit code 4 \(\d+\.\d s\)\n\[stderr\]\noops\n", failed["parts"][0]["text"]), failed
print("ok")
