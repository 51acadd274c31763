#!/usr/bin/env python3
"""fs_search (through tool_probe) against ripgrep on random trees without links or binary files.

For every tree, pattern and glob, the set of (file, line number) hits of fs_search must equal ripgrep's
with the same dialect (-P, PCRE2 in Unicode mode), CRLF line ends (--crlf), hidden files searched
(--hidden), no ignore files (--no-ignore), files over 1 MiB skipped (--max-filesize 1M) and the folders
.git, .venv, target and node_modules excluded. fs_search stops at 500 lines: beyond that its lines must
be the first 500 of ripgrep's hits in the walk order (names sorted by bytes, depth-first, lines in
order). Each result line must also carry the line's first 300 characters.

The trees hold text files with LF and CRLF lines (no lone CR: with --crlf ripgrep's PCRE2 treats a lone CR
as a line end for "^", "$" and ".", while to fs_search it is an ordinary character inside its line),
and the patterns' look-arounds never reach the line's end (ripgrep's see the line terminator there), files without a final line break, empty
files, hidden files, non-ASCII text, the skipped folders (and files named like them), and files of
exactly 1 MiB and 1 MiB + 1 byte. Usage: fs_search_rg_test.py TOOL_PROBE
"""
import json
import os
import random
import subprocess
import sys
import tempfile

SEED = 20240613
TREES = 8
SKIPPED = [".git", ".venv", "target", "node_modules"]
NAMES = ["a.txt", "b.rs", "main.rs", "lib.rs", "notes.md", ".hidden.txt", "README", "x.txt", "caf\u00e9.txt",
         "deep", "Z.txt", "target", "data.rs"]
FOLDERS = ["src", "sub", "docs", "a", "B", "\u00e9t\u00e9"] + SKIPPED
WORDS = ["alpha", "beta", "gamma", "fn main()", "return x;", "TODO", "todo", "caf\u00e9", "\u65e5\u672c",
         "  indented", "end", "x1", "x22", "tab\there", "", "a b", "Alpha"]
PATTERNS = ["alpha", "(?i)alpha", "^end$", "end$", "^$", "\\bx\\d+\\b", "fn \\w+\\(\\)", "caf\u00e9|\u65e5",
            "\\p{Lu}", "^\\s+\\S", "a(?=[ \\t])", "(?<!t)odo", "[[:upper:]]{4}", "x\\d{2,}", "\\r", "nothing-here", "."]
GLOBS = [None, "*.rs", "*.txt"]


def random_text(rng):
    style = rng.choice(["lf", "crlf", "mixed"])
    lines = []
    for _ in range(rng.randint(0, 30)):
        end = {"lf": "\n", "crlf": "\r\n"}.get(style) or rng.choice(["\n", "\r\n"])
        lines.append(rng.choice(WORDS) + rng.choice(["", " ", " " + rng.choice(WORDS)]) + end)
    text = "".join(lines)
    if text and rng.random() < 0.3:
        text = text.rstrip("\r\n")
    return text.encode("utf-8")


def build_tree(rng, root):
    folders = [root]
    for _ in range(rng.randint(2, 25)):
        parent = rng.choice(folders)
        if rng.random() < 0.3:
            path = os.path.join(parent, rng.choice(FOLDERS))
            if not os.path.lexists(path):
                os.mkdir(path)
                folders.append(path)
            continue
        path = os.path.join(parent, rng.choice(NAMES))
        if os.path.lexists(path):
            continue
        with open(path, "wb") as out:
            out.write(random_text(rng))


def rg_hits(root, pattern, glob):
    command = ["rg", "--hidden", "--no-ignore", "--max-filesize", "1M", "-P", "--crlf", "-n", "--no-heading",
               "--with-filename", "--null", "--no-messages", "--color", "never", "-j1"]
    if glob:
        command += ["-g", glob]
    for name in SKIPPED:
        command += ["-g", f"!{name}/"]
    command += ["-e", pattern, "--", "."]
    out = subprocess.run(command, cwd=root, stdout=subprocess.PIPE).stdout
    hits = set()
    for line in out.split(b"\n"):
        if not line:
            continue
        path, rest = line.split(b"\0", 1)
        number = int(rest.split(b":", 1)[0])
        hits.add((path.decode("utf-8")[2:], number))
    return hits


def probe_results(probe, root, searches):
    """Runs every (pattern, glob) search on one tree in one probe process, as the calls of one run: a
    process per search would spend the test's time starting the sanitised probe."""
    lines_in = []
    for pattern, glob in searches:
        args = {"path": "", "regex": pattern}
        if glob:
            args["glob"] = glob
        lines_in.append(json.dumps(args))
    out = subprocess.run([probe, "--root", root, "--invoke", "--calls", "fs_search"],
                         input="\n".join(lines_in) + "\n", check=True, stdout=subprocess.PIPE,
                         encoding="utf-8").stdout
    # Each call prints its preview, its output and the run's pause reason.
    printed = out.split("\n")
    results = []
    for index in range(len(searches)):
        output = json.loads(printed[3 * index + 1])
        assert not output["is_error"], output
        text = output["parts"][0]["text"]
        results.append([] if text == "no matches" else text.split("\n"))
    return results


def walk_key(hit):
    return (tuple(os.fsencode(hit[0]).split(b"/")), hit[1])


def line_text(root, path, number):
    with open(os.path.join(root, path), "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    line = lines[number - 1]
    return line[:-1] if line.endswith("\r") and number < len(lines) else line


def main():
    probe = sys.argv[1]
    rng = random.Random(SEED)
    failures = 0
    checks = 0
    with tempfile.TemporaryDirectory() as base:
        for number in range(TREES):
            root = os.path.join(base, f"tree{number}")
            os.mkdir(root)
            build_tree(rng, root)
            if number == 0:
                one_mib = b"alpha\n" + b"a" * (1048576 - 6)
                for name, data in (("exact.txt", one_mib), ("over.txt", one_mib + b"a")):
                    with open(os.path.join(root, name), "wb") as out:
                        out.write(data)
            if number == 1:
                with open(os.path.join(root, "many.txt"), "w") as out:
                    out.write("alpha\n" * 700)
            searches = [(pattern, glob) for pattern in PATTERNS for glob in GLOBS]
            for (pattern, glob), lines in zip(searches, probe_results(probe, root, searches)):
                checks += 1
                want = rg_hits(root, pattern, glob)
                got = []
                for line in lines:
                    path, rest = line.split(":", 1)
                    line_number, text = rest.split(": ", 1)
                    got.append((path, int(line_number)))
                    if text != line_text(root, path, int(line_number))[:300]:
                        print(f"tree {number} /{pattern}/ {glob}: wrong text in {line!r}")
                        failures += 1
                expected = sorted(want, key=walk_key)
                if len(want) > 500:
                    expected = expected[:500]
                if got != expected:
                    failures += 1
                    print(f"tree {number} /{pattern}/ glob {glob}:\n  only rg: {sorted(set(expected) - set(got))}\n"
                          f"  only fs_search: {sorted(set(got) - set(expected))}\n  order differs: {set(got) == set(expected)}")
    print(f"{checks - failures} of {checks} searches agree with ripgrep")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
