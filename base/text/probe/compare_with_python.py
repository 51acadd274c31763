#!/usr/bin/env python3
"""Differential test of base/text against Python: lossy UTF-8 decoding (bytes.decode with
errors="replace"), also fed in pieces cut at every offset, the validity check, Unicode lower-casing
(str.lower), upper-casing (str.upper) and cutting by bytes and by characters.

Usage: compare_with_python.py PATH_TO_text_probe [--seed N]
"""

import random
import struct
import subprocess
import sys
import unicodedata

# Bytes of every class that matters to a UTF-8 decoder.
BYTE_POOL = bytes([0x00, 0x0A, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                   0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFE, 0xFF])


def random_code_point(rng):
    """A scalar value, biased towards the edges of the UTF-8 length classes."""
    edges = [0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF]
    r = rng.random()
    if r < 0.3:
        return rng.choice(edges)
    if r < 0.5:
        return rng.randrange(0x80)
    while True:
        c = rng.choice([rng.randrange(0x800), rng.randrange(0x10000), rng.randrange(0x110000)])
        if not 0xD800 <= c <= 0xDFFF:
            return c


def random_bytes(rng):
    """Concatenated pieces: stray bytes, whole characters and characters cut short."""
    out = bytearray()
    for _ in range(rng.randrange(12)):
        r = rng.random()
        if r < 0.35:
            out.append(rng.choice(BYTE_POOL))
        elif r < 0.45:
            out.append(rng.randrange(256))
        else:
            encoded = chr(random_code_point(rng)).encode("utf-8")
            if r < 0.6 and len(encoded) > 1:
                encoded = encoded[:rng.randrange(1, len(encoded))]
            out += encoded
    return bytes(out)


def random_text(rng, cased_only):
    """A string of assigned characters; with cased_only, drawn mostly from scripts with case."""
    ranges = [(0x41, 0x5A), (0x61, 0x7A), (0xC0, 0x24F), (0x300, 0x36F), (0x370, 0x3FF), (0x400, 0x52F),
              (0x531, 0x587), (0x10A0, 0x10FF), (0x13A0, 0x13FD), (0x1E00, 0x1FFF), (0x2160, 0x2188),
              (0x24B6, 0x24E9), (0x2C00, 0x2C7F), (0xA640, 0xA7FF), (0xFF21, 0xFF5A), (0x10400, 0x1044F),
              (0x1E900, 0x1E943), (0x20, 0x2F)]
    chars = []
    for _ in range(rng.randrange(14)):
        if cased_only or rng.random() < 0.7:
            lo, hi = rng.choice(ranges)
            c = rng.randint(lo, hi)
        else:
            c = random_code_point(rng)
        if 0xD800 <= c <= 0xDFFF or unicodedata.category(chr(c)) == "Cn":
            continue  # unassigned in Python's Unicode version: the two databases may differ there
        chars.append(chr(c))
    return "".join(chars)


class Probe:
    def __init__(self, path):
        self.path = path
        self.requests = []

    def add(self, op, payload):
        self.requests.append(op + struct.pack("<I", len(payload)) + payload)

    def run(self):
        proc = subprocess.run([self.path], input=b"".join(self.requests), capture_output=True, check=False)
        if proc.returncode != 0:
            sys.exit(f"probe failed with exit code {proc.returncode}: {proc.stderr.decode(errors='replace')}")
        data, pos, answers = proc.stdout, 0, []
        for _ in self.requests:
            (count,) = struct.unpack_from("<I", data, pos)
            pos += 4
            items = []
            for _ in range(count):
                (length,) = struct.unpack_from("<I", data, pos)
                pos += 4
                items.append(data[pos:pos + length])
                pos += length
            answers.append(items)
        if pos != len(data):
            sys.exit("probe wrote more answers than requested")
        return answers


def expected_decode(b):
    lossy = b.decode("utf-8", errors="replace").encode("utf-8")
    try:
        b.decode("utf-8")
        valid = b"1"
    except UnicodeDecodeError:
        valid = b"0"
    return [lossy, valid, lossy] + [lossy] * (len(b) + 1)


def expected_cuts(s):
    b = s.encode("utf-8")
    bounds = [0]
    for ch in s:
        bounds.append(bounds[-1] + len(ch.encode("utf-8")))
    floors = [max(x for x in bounds if x <= min(k, len(b))) for k in range(len(b) + 2)]
    ceils = [min([x for x in bounds if x >= k] or [len(b)]) for k in range(len(b) + 2)]
    items = [str(len(s)).encode(), ",".join(map(str, floors)).encode(), ",".join(map(str, ceils)).encode()]
    for m in range(len(s) + 2):
        items.append(s[:m].encode("utf-8"))
        items.append((s[-m:] if m else "").encode("utf-8"))
    return items


def main():
    args = sys.argv[1:]
    seed = 20260301
    if "--seed" in args:
        i = args.index("--seed")
        seed = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    rng = random.Random(seed)
    probe = Probe(args[0])
    checks = []  # (what, input, expected items)

    decode_inputs = [bytes([a]) for a in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
    decode_inputs += [random_bytes(rng) for _ in range(4000)]
    for b in decode_inputs:
        probe.add(b"d", b)
        checks.append(("decode", b, expected_decode(b)))
    for _ in range(3000):
        s = random_text(rng, cased_only=rng.random() < 0.5)
        probe.add(b"l", s.encode("utf-8"))
        checks.append(("lower", s, [s.lower().encode("utf-8")]))
    for _ in range(3000):
        s = random_text(rng, cased_only=rng.random() < 0.5)
        probe.add(b"u", s.encode("utf-8"))
        checks.append(("upper", s, [s.upper().encode("utf-8")]))
    for _ in range(1000):
        s = random_text(rng, cased_only=False)
        probe.add(b"c", s.encode("utf-8"))
        checks.append(("cut", s, expected_cuts(s)))

    answers = probe.run()
    failed = 0
    for (what, given, expected), got in zip(checks, answers):
        if got == expected:
            continue
        failed += 1
        if failed <= 10:
            print(f"MISMATCH {what} for {given!r}:\n  expected {expected!r}\n  got      {got!r}")
    print(f"seed {seed}: {len(checks)} inputs compared with Python {sys.version.split()[0]} "
          f"(Unicode {unicodedata.unidata_version})")
    print(f"compare_with_python: {len(checks) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
