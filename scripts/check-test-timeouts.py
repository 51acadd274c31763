#!/usr/bin/env python3
"""Every CTest test of the build folder has a time-out, so a test whose code under test blocks for
ever fails instead of holding the whole suite. Reads the tests as `ctest --show-only=json-v1` lists
them; the build folder is $TOLVAR_BUILD_DIR (default build/asan)."""
import json
import os
import subprocess
import sys


def main():
    build = os.environ.get("TOLVAR_BUILD_DIR", os.path.join("build", "asan"))
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True,
                             check=True, timeout=60).stdout
    missing = []
    for test in json.loads(listing)["tests"]:
        limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not limits or not float(limits[0]) > 0:
            missing.append(test["name"])
    for name in missing:
        print(f"FAIL {name}: no TIMEOUT property")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
