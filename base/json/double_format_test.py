#!/usr/bin/env python3
"""The double formatter against Python's repr on a million random bit patterns.

For each finite double: the digits and decimal exponent must be repr's (both are the shortest
digits that read back to the same value), the layout must follow the JSON form (plain for
1e-5 <= |x| < 1e16 with ".0" after whole numbers, else d[.ddd]e±N), and the text must read back to
the same bits. NaN and infinities must print null.
"""
import math
import os
import random
import re
import struct
import subprocess
import sys

COUNT = 1_000_000
SCIENTIFIC = re.compile(r"^(-?)(\d)(?:\.(\d+))?e([+-])(\d+)$")
PLAIN = re.compile(r"^(-?)(\d+)\.(\d+)$")


def digits_and_exponent(text):
    """Significant digits (no leading/trailing zeros) and the exponent of the first digit."""
    text = text.lstrip("-")
    mantissa, _, exp = text.partition("e")
    exp = int(exp) if exp else 0
    whole, _, frac = mantissa.partition(".")
    all_digits = whole + frac
    point = len(whole)
    stripped = all_digits.lstrip("0")
    point -= len(all_digits) - len(stripped)
    stripped = stripped.rstrip("0") or "0"
    return stripped, point - 1 + exp


def check_layout(x, text):
    magnitude = abs(x)
    if magnitude == 0:
        return text == ("-0.0" if math.copysign(1, x) < 0 else "0.0")
    if 1e-5 <= magnitude < 1e16:
        match = PLAIN.match(text)
        if not match:
            return False
        whole, frac = match.group(2), match.group(3)
        # No leading zeros in the whole part except "0."; trailing fraction zeros only in "x.0".
        return (whole == "0" or not whole.startswith("0")) and (frac == "0" or not frac.endswith("0"))
    match = SCIENTIFIC.match(text)
    return bool(match) and not (match.group(3) or "x").endswith("0") and not match.group(5).startswith("0")


def main():
    build_dir = os.environ.get("TOLVAR_BUILD_DIR", "build/asan")
    probe = os.path.join(build_dir, "testing", "double_probe")
    rng = random.Random(20261214)
    patterns = [rng.getrandbits(64) for _ in range(COUNT)]
    # Edges: zeros, the smallest subnormal, the largest finite, the layout boundaries, NaN, infinities.
    for value in (0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e-5, 9.999999999999999e-06, 1e16,
                  9999999999999998.0, 0.1, 2.0, float("nan"), float("inf"), float("-inf")):
        patterns.append(struct.unpack("<Q", struct.pack("<d", value))[0])
    run = subprocess.run([probe], input="".join(f"{p:016x}\n" for p in patterns).encode(),
                         capture_output=True, check=True)
    lines = run.stdout.decode().splitlines()
    if len(lines) != len(patterns):
        print(f"expected {len(patterns)} lines, got {len(lines)}")
        return 1
    failures = 0
    for bits, text in zip(patterns, lines):
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        problem = None
        if not math.isfinite(x):
            problem = None if text == "null" else "not null"
        elif struct.unpack("<Q", struct.pack("<d", float(text)))[0] != bits:
            problem = "does not read back to the same bits"
        elif digits_and_exponent(text) != digits_and_exponent(repr(x)):
            problem = f"digits differ from repr {repr(x)}"
        elif not check_layout(x, text):
            problem = "wrong layout"
        if problem:
            failures += 1
            if failures <= 20:
                print(f"{bits:016x} {x!r}: {text}: {problem}")
    print(f"{len(patterns)} doubles, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
