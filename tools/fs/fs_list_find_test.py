#!/usr/bin/env python3
"""fs_list (through tool_probe) against GNU find on random folder trees.

For every tree and depth 1 to 3, fs_list of the tree's root must equal what `find` lists down to that
depth with the folders .git, .venv, target and node_modules listed but pruned: each folder's entries
sorted by the bytes of their names, depth-first, folders (not links to them) marked with "/", names
that are not UTF-8 shown with U+FFFD as Python's errors="replace" shows them, at most 1000 lines and
then the truncation note.

The trees hold files, folders, hidden names, names that sort tricky ("A", "a", "a.b", "ab", "é"), a name
that is not UTF-8, the four skipped names as folders and as files, links to folders and files, dangling
links and named pipes. Usage: fs_list_find_test.py TOOL_PROBE
"""
import json
import os
import random
import subprocess
import sys
import tempfile

SEED = 20240612
TREES = 25
SKIPPED = [b".git", b".venv", b"target", b"node_modules"]
NAMES = [b"a", b"A", b"b", b"ab", b"a.b", b"a-b", b"a_b", b"Z", b"z9", b".hidden", b".a", b"src", b"lib",
         b"main.rs", b"README", b"caf\xc3\xa9", b"\xe6\x97\xa5\xe6\x9c\xac", b"bad\xffname", b"x y",
         b"Target", b"targets", b"node"] + SKIPPED


def build_tree(rng, root, folders=None):
    """Fills `root` with a random tree; returns the folders made (for the link targets)."""
    folders = [root]
    paths = []
    for _ in range(rng.randint(1, 40)):
        parent = rng.choice(folders)
        name = rng.choice(NAMES)
        path = os.path.join(parent, name)
        if os.path.lexists(path) or len(os.path.relpath(path, root).split(b"/")) > 5:
            continue
        kind = rng.choices(["file", "folder", "link", "pipe"], weights=[5, 4, 2, 1])[0]
        if kind == "file":
            with open(path, "wb") as out:
                out.write(b"x")
        elif kind == "folder":
            os.mkdir(path)
            folders.append(path)
        elif kind == "link":
            target = rng.choice(folders + paths + [os.path.join(root, b"missing")])
            os.symlink(target, path)
        else:
            os.mkfifo(path)
        paths.append(path)
    return folders


def expected_listing(root, depth):
    prune = []
    for name in SKIPPED:
        prune += ["-name", os.fsdecode(name), "-o"]
    command = ["find", root, "-mindepth", "1", "-maxdepth", str(depth),
               "(", "-type", "d", "(", *prune[:-1], ")", "-prune", "-printf", "%y %P\\0", ")",
               "-o", "-printf", "%y %P\\0"]
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout
    entries = []
    for record in out.split(b"\0")[:-1]:
        kind, relative = record[:1], record[2:]
        entries.append((tuple(relative.split(b"/")), kind == b"d", relative))
    entries.sort(key=lambda entry: entry[0])
    lines = [relative.decode("utf-8", "replace") + ("/" if is_folder else "")
             for _, is_folder, relative in entries]
    if not lines:
        return "(empty directory)"
    text = "\n".join(lines[:1000])
    if len(lines) >= 1000:
        text += "\n[truncated at 1000 entries]"
    return text


def probe_listings(probe, root, depths):
    """Lists one tree at every depth in one probe process, as the calls of one run: a process per listing
    would spend the test's time starting the sanitised probe."""
    calls = "".join(json.dumps({"path": "", "depth": depth}) + "\n" for depth in depths)
    out = subprocess.run([probe, "--root", root, "--invoke", "--calls", "fs_list"], input=calls.encode("utf-8"),
                         check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
    # Each call prints its preview, its output and the run's pause reason.
    lines = out.split("\n")
    texts = []
    for index in range(len(depths)):
        output = json.loads(lines[3 * index + 1])
        assert not output["is_error"], output
        texts.append(output["parts"][0]["text"])
    return texts


def main():
    probe = sys.argv[1]
    rng = random.Random(SEED)
    failures = 0
    checks = 0
    with tempfile.TemporaryDirectory() as base:
        for number in range(TREES + 1):
            root = os.path.join(os.fsencode(base), b"tree%d" % number)
            os.mkdir(root)
            if number == TREES:
                # Over the limit of 1000 lines, across folders.
                for folder in (b"a", b"b"):
                    os.mkdir(os.path.join(root, folder))
                    for i in range(700):
                        open(os.path.join(root, folder, b"%04d" % i), "wb").close()
            else:
                build_tree(rng, root)
            depths = (1, 2, 3)
            for depth, got in zip(depths, probe_listings(probe, os.fsdecode(root), depths)):
                checks += 1
                want = expected_listing(os.fsdecode(root), depth)
                if got != want:
                    failures += 1
                    print(f"tree {number} depth {depth}:\n--- find\n{want}\n--- fs_list\n{got}\n")
    print(f"{checks - failures} of {checks} listings equal find's")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
