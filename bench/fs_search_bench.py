#!/usr/bin/env python3
"""fs_search against ripgrep (one thread) and grep -rn over large trees, measured in the same run.

For each pattern and each tree, every searcher runs over the tree as a separate process: fs_search
through tool_probe (which also checks and assesses the call, a negligible part), `rg -j1` with the
settings fs_search has (--hidden --no-ignore --max-filesize 1M, .git, .venv, target and node_modules
excluded; its own regex engine, PCRE2 only for the look-around that engine lacks) and `grep -rnP -I`. The times of the trees add up per pattern; each
figure is the best of several rounds, run in turn so that all see the same warm page cache. Prints the
time of each searcher and the ratio of fs_search to each of the others; the target is at most 2 times
`rg -j1`. The patterns match fewer than 500 lines per tree, so fs_search walks every tree whole.

Usage: fs_search_bench.py TOOL_PROBE [TREE...]   (trees default to /usr/include and /usr/share/doc)
"""
import json
import os
import subprocess
import sys
import time

ROUNDS = 5
# (pattern, whether ripgrep needs its PCRE2 engine for it)
PATTERNS = [
    ("zqxjv_nomatch", False),                            # nothing matches
    ("PTHREAD_MUTEX_INITIALIZER", False),                # a rare literal
    ("\\bmemccpy\\b", False),
    ("sigaltstack\\s*\\(", False),
    ("(?i)copyright holders? and contributors", False),  # case-insensitive, a few hundred lines
    ("fopen(?=\\()", True),                              # look-ahead: fs_search tries every line alone
]
SKIPPED = [".git", ".venv", "target", "node_modules"]


def fs_search(probe, tree, pattern):
    args = json.dumps({"path": tree, "regex": pattern})
    out = subprocess.run([probe, "--root", "/", "--invoke", "fs_search", args], check=True,
                         stdout=subprocess.PIPE).stdout.decode("utf-8")
    output = json.loads(out.split("\n")[1])
    text = output["parts"][0]["text"]
    assert not output["is_error"], text
    return 0 if text == "no matches" else text.count("\n") + 1


def ripgrep(tree, pattern, pcre):
    command = ["rg", "-j1", "--hidden", "--no-ignore", "--max-filesize", "1M", "-n", "--no-messages"]
    if pcre:
        command.append("-P")
    for name in SKIPPED:
        command += ["-g", f"!{name}/"]
    out = subprocess.run(command + ["-e", pattern, "--", tree], stdout=subprocess.PIPE).stdout
    return out.count(b"\n")


def grep(tree, pattern):
    out = subprocess.run(["grep", "-rnP", "-I", "-e", pattern, "--", tree], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    return out.count(b"\n")


def timed(run):
    start = time.perf_counter()
    hits = run()
    return time.perf_counter() - start, hits


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    probe = sys.argv[1]
    trees = sys.argv[2:] or ["/usr/include", "/usr/share/doc"]
    trees = [tree for tree in trees if os.path.isdir(tree)]
    searchers = {
        "fs_search": lambda tree, pattern, pcre: fs_search(probe, tree, pattern),
        "rg -j1": ripgrep,
        "grep -rn": lambda tree, pattern, pcre: grep(tree, pattern),
    }
    print(f"trees: {' '.join(trees)}; best of {ROUNDS} rounds")
    print(f"{'pattern':42} {'fs_search':>10} {'rg -j1':>10} {'grep -rn':>10} {'vs rg':>7} {'vs grep':>8}  hits")
    worst = 0.0
    for pattern, pcre in PATTERNS:
        best = {name: float("inf") for name in searchers}
        hits = {}
        for _ in range(ROUNDS):
            for name, search in searchers.items():
                total = 0.0
                found = 0
                for tree in trees:
                    seconds, count = timed(lambda: search(tree, pattern, pcre))
                    total += seconds
                    found += count
                best[name] = min(best[name], total)
                hits[name] = found
        ratio_rg = best["fs_search"] / best["rg -j1"]
        ratio_grep = best["fs_search"] / best["grep -rn"]
        worst = max(worst, ratio_rg)
        label = pattern + (" (rg -P)" if pcre else "")
        print(f"{label:42} {best['fs_search']:9.3f}s {best['rg -j1']:9.3f}s {best['grep -rn']:9.3f}s "
              f"{ratio_rg:6.2f}x {ratio_grep:7.2f}x  {hits['fs_search']}/{hits['rg -j1']}/{hits['grep -rn']}")
    print(f"largest ratio to rg -j1: {worst:.2f}x (target: at most 2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
