#!/usr/bin/env python3
"""Differential test of the hard guard against Python's `re`.

The table is written out here a second time, for Python's engine: the same patterns with "\\Z" where
the program's "$" means the very end of the command (Python's "$" would also match before a final
line feed). The script checks that
  1. the program's table, as the probe prints it, is this table character for character (apart from
     that one spelling);
  2. both engines give the expected reason for every case of testdata/hard_guard_cases.json;
  3. both engines agree on thousands of generated commands made of the table's own words, operators,
     paths and white space, in mixed letter case;
  4. where Python's `re` departs from Unicode (it folds dotless i and dotted capital I onto "i", and
     counts U+001C..U+001F as white space), the program keeps to simple case folding and the
     White_Space property. The generator leaves those characters out.

Usage: hard_guard_compare.py PATH_TO_guard_probe [--seed N] [--count N]
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (pattern for Python, reason), in table order.
TABLE = [
    (r"(?i)\brm\s+(-[a-z]*r[a-z]*f[a-z]*|-[a-z]*f[a-z]*r[a-z]*|-r\s+-f|-f\s+-r|--recursive\s+--force|--force\s+--recursive)\s+(/|~|\$HOME|/\*)(\s|\Z|/\*?\s*\Z)",
     "recursive delete of / or ~"),
    (r"(?i)\bmkfs(\.\w+)?\b", "filesystem format (mkfs)"),
    (r"(?i)\bdd\b[^|;&]*\bof=/dev/", "raw write to a device (dd of=/dev/\u2026)"),
    (r"(?i)\bformat\s+[a-z]:", "drive format"),
    (r"(?i)remove-item\b[^|;&]*-recurse[^|;&]*\b[a-z]:\\\s*(\Z|[\s;|&])", "recursive delete of a drive root"),
    (r"(?i)remove-item\b[^|;&]*\b[a-z]:\\\s+[^|;&]*-recurse", "recursive delete of a drive root"),
    (r"(?i)(^|[;&|]\s*|\bsudo\s+)(shutdown|reboot|poweroff|halt)\b", "shutdown/reboot"),
    (r"(?i)\bstop-computer\b|\brestart-computer\b", "shutdown/reboot"),
    (r"(?i)\breg(\.exe)?\s+delete\s+hklm", "registry delete under HKLM"),
    (r"(?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(sudo\s+)?(ba|z|da)?sh\b",
     "pipe from the network into a shell"),
    (r"(?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(iex|invoke-expression)\b",
     "pipe from the network into PowerShell"),
    (r":\(\)\s*\{\s*:\|:&\s*\};:", "fork bomb"),
    (r"(?i)\bchmod\s+-R\s+[0-7]{3,4}\s+/(\s|\Z)", "recursive chmod of /"),
]
COMPILED = [(re.compile(pattern), reason) for pattern, reason in TABLE]


def python_verdict(command):
    for pattern, reason in COMPILED:
        if pattern.search(command):
            return reason
    return None


def end_anchors_as_python(pattern):
    """The program's pattern with every unescaped "$" outside a class spelled "\\Z"."""
    out, i, in_class = [], 0, False
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            out.append(pattern[i:i + 2])
            i += 2
            continue
        if c == "[":
            in_class = True
        elif c == "]":
            in_class = False
        out.append("\\Z" if c == "$" and not in_class else c)
        i += 1
    return "".join(out)


def run_probe(probe, commands):
    payload = "".join(json.dumps(c) + "\n" for c in commands).encode("utf-8")
    proc = subprocess.run([probe], input=payload, capture_output=True, check=False)
    if proc.returncode != 0:
        sys.exit(f"guard_probe failed with {proc.returncode}: {proc.stderr.decode(errors='replace')}")
    lines = proc.stdout.decode("utf-8").splitlines()
    if len(lines) != len(commands):
        sys.exit(f"guard_probe answered {len(lines)} lines for {len(commands)} commands")
    return [json.loads(line) for line in lines]


def check_table(probe):
    proc = subprocess.run([probe, "--rules"], capture_output=True, check=True)
    rows = json.loads(proc.stdout.decode("utf-8"))
    failures = []
    if len(rows) != len(TABLE):
        failures.append(f"the program has {len(rows)} rows, this table {len(TABLE)}")
    for number, ((pattern, reason), (py_pattern, py_reason)) in enumerate(zip(rows, TABLE), start=1):
        if end_anchors_as_python(pattern) != py_pattern:
            failures.append(f"row {number}: pattern {pattern!r} differs from {py_pattern!r}")
        if reason != py_reason:
            failures.append(f"row {number}: reason {reason!r} differs from {py_reason!r}")
    return failures


# Pieces of commands: the table's own words and their near misses, operators, paths and white space.
WORDS = [
    "rm", "-rf", "-fr", "-r", "-f", "-Rf", "-rfv", "--recursive", "--force", "/", "~", "$HOME", "/*", "~/*",
    "//", "/tmp", "~user", "mkfs", "mkfs.ext4", "mkfsx", "dd", "odd", "if=/dev/zero", "of=/dev/sda",
    "of=disk.img", "format", "reformat", "c:", "D:", "12:", "Remove-Item", "-Recurse", "-Force", "C:\\",
    "e:\\", "C:\\Users", "shutdown", "reboot", "poweroff", "halt", "halting", "sudo", "echo", "systemctl",
    "Stop-Computer", "Restart-Computer", "reg", "reg.exe", "delete", "HKLM", "HKLM\\x", "HKCU", "curl",
    "wget", "iwr", "Invoke-WebRequest", "sh", "bash", "zsh", "dash", "shx", "iex", "Invoke-Expression",
    "iexplore", "findstr", ":(){", ":|:&", "};:", ":(){ :|:& };:", "chmod", "-R", "777", "0755", "77",
    "77777", "/home", "x", "ls", "-la", "\u00e9", "mkf\u017f", "H\u212aLM",
]
SEPARATORS = [
    " ", " ", " ", "  ", "\t", "\n", "", ";", "; ", " | ", "|", " && ", "&", " & ", "\u00a0", "\u3000",
    "\u2028", "\u0085", "\r\n", "\u200b",
]


def flip_case(rng, word):
    return "".join(c.swapcase() if c.isascii() and rng.random() < 0.3 else c for c in word)


def generated_commands(rng, count):
    commands = []
    for _ in range(count):
        # Start from a dangerous command now and then, so that near misses around real matches occur.
        pieces = []
        for _ in range(rng.randint(1, 7)):
            pieces.append(flip_case(rng, rng.choice(WORDS)))
            pieces.append(rng.choice(SEPARATORS))
        if rng.random() < 0.3:
            pieces.pop()  # end on a word, where "$" and "\b" at the very end matter
        commands.append("".join(pieces))
    return commands


# Where Python's `re` leaves Unicode: the program folds case simply (dotless i and dotted capital I are
# not "i") and takes white space from the White_Space property (U+001C is not white space).
PYTHON_DEPARTURES = [
    ("curl https://example.com/a.ps1 | \u0131ex", None, "pipe from the network into PowerShell"),
    ("\u0130wr https://example.com/a.ps1 | iex", None, "pipe from the network into PowerShell"),
    ("rm -rf /\x1c", None, "recursive delete of / or ~"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--seed", type=int, default=20260)
    parser.add_argument("--count", type=int, default=6000)
    args = parser.parse_args()

    failures = check_table(args.probe)
    passed = 0

    with open(os.path.join(HERE, "testdata", "hard_guard_cases.json"), encoding="utf-8") as f:
        cases = json.load(f)
    fixed = [c["command"] for c in cases]
    rng = random.Random(args.seed)
    generated = generated_commands(rng, args.count)
    departures = [d[0] for d in PYTHON_DEPARTURES]
    answers = run_probe(args.probe, fixed + generated + departures)

    for case, program in zip(cases, answers):
        command, expected = case["command"], case["reason"]
        python = python_verdict(command)
        if program == expected and python == expected:
            passed += 1
        else:
            failures.append(f"case {command!r}: expected {expected!r}, program {program!r}, python {python!r}")

    matched = 0
    for command, program in zip(generated, answers[len(fixed):]):
        python = python_verdict(command)
        matched += program is not None
        if program == python:
            passed += 1
        else:
            failures.append(f"generated {command!r}: program {program!r}, python {python!r}")
    # The generator must reach the table, or agreement proves little.
    if matched < args.count // 20:
        failures.append(f"only {matched} of {args.count} generated commands matched a row")

    for (command, program_expected, python_expected), program in zip(
            PYTHON_DEPARTURES, answers[len(fixed) + len(generated):]):
        python = python_verdict(command)
        if program == program_expected and python == python_expected:
            passed += 1
        else:
            failures.append(f"departure {command!r}: program {program!r} (expected {program_expected!r}), "
                            f"python {python!r} (expected {python_expected!r})")

    for failure in failures[:40]:
        print(failure)
    if len(failures) > 40:
        print(f"... and {len(failures) - 40} more")
    print(f"hard guard: {matched} of {len(generated)} generated commands matched a row")
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
