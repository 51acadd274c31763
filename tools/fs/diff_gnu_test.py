#!/usr/bin/env python3
"""Our unified diff (through diff_probe) against GNU diff and GNU patch on random text pairs.

For every pair:
- applying our diff with `patch` to the old text gives the new text exactly (no fuzz, no offset);
- our diff has as many changed lines ("-" and "+") as `diff --minimal`, so it is a shortest script;
- where the shortest edit script is unique (counted below with an independent table), our text equals
  `diff -u --label P --label P` byte for byte.

Texts have no lone CR: ours ends a line there and GNU's tools do not. Usage: diff_gnu_test.py DIFF_PROBE
"""
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

COUNT = 2000
SEED = 20240611
LABEL = "P"

SPECIAL_LINES = ["", " ", "  indented", "-dash", "+plus", "\\ backslash", "@@ -1 +1 @@", "--- P", "+++ P",
                 "tab\there", "caf\u00e9", "\u65e5\u672c\u8a9e", "trailing space ", "\x0cform feed"]
WORDS = ["alpha", "beta", "gamma", "delta", "return x;", "}", "{", "int main()", "# note", "end"]


def vocabulary(rng):
    size = rng.choice([1, 2, 3, 5, 8, 20, 200])
    pool = WORDS + SPECIAL_LINES
    if size <= len(pool):
        return rng.sample(pool, size)
    return [f"{rng.choice(WORDS)} {n}" for n in range(size)]


def line_end(rng, style):
    if style == "lf":
        return "\n"
    if style == "crlf":
        return "\r\n"
    return rng.choice(["\n", "\n", "\r\n"])


def random_lines(rng, vocab, count, style):
    return [[rng.choice(vocab), line_end(rng, style)] for _ in range(count)]


def mutate(rng, lines, vocab, style, edits, spread=False):
    """A copy of `lines` with a few block edits; with `spread` the edits fall 5 to 8 lines apart."""
    lines = [list(line) for line in lines]
    position = rng.randrange(len(lines) + 1)
    for _ in range(edits):
        if spread:
            position = min(len(lines), position + rng.randint(5, 8))
        else:
            position = rng.randrange(len(lines) + 1)
        size = rng.choice([1, 1, 1, 2, 3])
        action = rng.choice(["insert", "delete", "replace", "line end"])
        if action == "insert":
            lines[position:position] = random_lines(rng, vocab, size, style)
        elif action == "delete":
            del lines[position:position + size]
        elif action == "replace":
            lines[position:position + size] = random_lines(rng, vocab, size, style)
        else:
            for line in lines[position:position + size]:
                line[1] = "\r\n" if line[1] == "\n" else "\n"
    return lines


def to_bytes(lines, final_line_end):
    text = "".join(body + end for body, end in lines)
    if not final_line_end and lines:
        # The last line goes without terminator (a CRLF goes whole: a lone CR is excluded here).
        text = text[: -len(lines[-1][1])]
    return text.encode("utf-8")


def random_pair(rng):
    vocab = vocabulary(rng)
    style = rng.choice(["lf"] * 6 + ["crlf"] * 2 + ["mixed"] * 2)
    kind = rng.random()
    if kind < 0.25:  # unrelated texts
        old = random_lines(rng, vocab, rng.randint(0, 25), style)
        new = random_lines(rng, vocab, rng.randint(0, 25), style)
    elif kind < 0.75:  # a few edits
        old = random_lines(rng, vocab, rng.randint(0, 60), style)
        new = mutate(rng, old, vocab, style, rng.randint(0, 5))
    else:  # a longer text of mostly distinct lines with edits spread over it: several hunks
        vocab = [f"line {n} {rng.choice(WORDS)}" for n in range(400)] + vocab
        old = [[f"line {n}", line_end(rng, style)] for n in range(rng.randint(30, 120))]
        new = mutate(rng, old, vocab, style, rng.randint(1, 12), spread=True)
    old_end = rng.random() < 0.8
    new_end = old_end if rng.random() < 0.7 else not old_end
    return to_bytes(old, old_end), to_bytes(new, new_end)


def split_lines(data):
    """Lines with their terminators; no lone CR, so "\\n" ends every line."""
    parts = data.split(b"\n")
    lines = [part + b"\n" for part in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def shortest_script_is_unique(a, b):
    """Whether exactly one set of line pairs forms a longest common subsequence of `a` and `b`.

    count[i][j] counts the largest matchings of a[i:] and b[j:]. Such a matching either pairs a[i] with
    b[j], or leaves a[i] unpaired, or leaves b[j] unpaired (pairing both elsewhere would cross), so it is
    counted by inclusion and exclusion over those three cases.
    """
    n, m = len(a), len(b)
    length_below = [0] * (m + 1)
    count_below = [1] * (m + 1)
    for i in range(n - 1, -1, -1):
        length = [0] * (m + 1)
        count = [0] * (m + 1)
        count[m] = 1
        line = a[i]
        for j in range(m - 1, -1, -1):
            paired = length_below[j + 1] + 1 if line == b[j] else -1
            without_a = length_below[j]
            without_b = length[j + 1]
            best = max(paired, without_a, without_b)
            length[j] = best
            total = 0
            if paired == best:
                total += count_below[j + 1]
            if without_a == best:
                total += count_below[j]
            if without_b == best:
                total += count[j + 1]
            if length_below[j + 1] == best:
                total -= count_below[j + 1]
            count[j] = total
        length_below, count_below = length, count
    return count_below[0] == 1


def changed_lines(diff):
    body = diff.split(b"\n")[2:]
    return sum(1 for line in body if line[:1] in (b"-", b"+"))


def gnu_diff(old_path, new_path, *flags):
    result = subprocess.run(["diff", *flags, "-u", "--label", LABEL, "--label", LABEL, old_path, new_path],
                            capture_output=True, check=False)
    if result.returncode not in (0, 1):
        raise RuntimeError(f"diff failed on {old_path}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def apply_patch(old_path, diff, directory, name):
    patch_path = os.path.join(directory, name + ".patch")
    out_path = os.path.join(directory, name + ".patched")
    with open(patch_path, "wb") as f:
        f.write(diff)
    result = subprocess.run(["patch", "--binary", "--fuzz=0", "--batch", "--force", "--reject-file=-",
                             "--no-backup-if-mismatch", "-o", out_path, old_path, patch_path],
                            capture_output=True, check=False)
    messages = (result.stdout + result.stderr).decode(errors="replace")
    if result.returncode != 0 or "offset" in messages or "fuzz" in messages:
        return None, messages
    with open(out_path, "rb") as f:
        return f.read(), messages


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: diff_gnu_test.py DIFF_PROBE")
    probe = sys.argv[1]
    rng = random.Random(SEED)
    pairs = [random_pair(rng) for _ in range(COUNT)]
    failures = []
    stats = {"unique": 0, "gnu longer": 0, "equal texts": 0}
    with tempfile.TemporaryDirectory() as directory:
        paths = []
        for index, (old, new) in enumerate(pairs):
            old_path = os.path.join(directory, f"{index:04d}.old")
            new_path = os.path.join(directory, f"{index:04d}.new")
            for path, data in ((old_path, old), (new_path, new)):
                with open(path, "wb") as f:
                    f.write(data)
            paths.append((old_path, new_path))

        requests = "".join(f"{LABEL}\t{old}\t{new}\n" for old, new in paths)
        result = subprocess.run([probe, "--batch"], input=requests.encode(), capture_output=True, check=False)
        if result.returncode != 0:
            sys.exit(f"diff_probe failed: {result.stderr.decode(errors='replace')}")
        ours = []
        stream = result.stdout
        position = 0
        for _ in range(COUNT):
            end = stream.index(b"\n", position)
            size = int(stream[position:end])
            ours.append(stream[end + 1:end + 1 + size])
            position = end + 1 + size

        def check(index):
            old, new = pairs[index]
            old_path, new_path = paths[index]
            mine = ours[index]
            problems = []
            if old == new:
                if mine:
                    problems.append("equal texts gave a diff")
                return problems, {"equal texts"}
            minimal = gnu_diff(old_path, new_path, "--minimal")
            if changed_lines(mine) != changed_lines(minimal):
                problems.append(f"{changed_lines(mine)} changed lines, diff --minimal has {changed_lines(minimal)}")
            patched, messages = apply_patch(old_path, mine, directory, f"{index:04d}")
            if patched != new:
                problems.append(f"patch did not give the new text: {messages.strip()}")
            if not shortest_script_is_unique(split_lines(old), split_lines(new)):
                return problems, set()
            gnu = gnu_diff(old_path, new_path)
            if mine == gnu:
                return problems, {"unique"}
            # Without --minimal GNU diff may settle for a longer script on its own; then its shortest one
            # is the reference.
            if changed_lines(gnu) > changed_lines(minimal) and mine == minimal:
                return problems, {"unique", "gnu longer"}
            problems.append(f"the shortest script is unique but GNU diff -u writes it as\n{gnu!r}")
            return problems, {"unique"}
            return problems, tags

        workers = min(4, max(2, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for index, (problems, tags) in enumerate(pool.map(check, range(COUNT))):
                for tag in tags:
                    stats[tag] += 1
                if problems:
                    old, new = pairs[index]
                    failures.append(f"pair {index}: old {old!r}\nnew {new!r}\nours {ours[index]!r}\n"
                                    + "\n".join(problems))

    print(f"{COUNT} pairs: {stats['equal texts']} with equal texts, {stats['unique']} compared byte for byte "
          f"(a unique shortest script; {stats['gnu longer']} of them against diff --minimal since plain diff "
          f"found a longer script)")
    if failures:
        print(f"{len(failures)} failures; the first ones:")
        for failure in failures[:5]:
            print(failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
