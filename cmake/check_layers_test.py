#!/usr/bin/env python3
"""The layer check of cmake/TolvarLayers.cmake on small trees of its own.

Each case writes a project of a few folders, each defining interface libraries that link one another,
configures it with cmake (no compiler needed) and checks that configure fails, naming exactly the
offending edges, or passes.

Usage: check_layers_test.py
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, folders in list order, {folder: [(target, [links], is_unit_test)]}, offending lines or None)
CASES = [
    ("links upwards only", ["a", "b/c", "d"],
     {"a": [("a", [], False)], "b/c": [("b_c", ["a"], False)], "d": [("d", ["b_c", "a"], False)]},
     None),
    ("a link to a folder listed later", ["a", "b/c", "d"],
     {"a": [("a", [], False)], "b/c": [("b_c", ["a", "d"], False)], "d": [("d", [], False)]},
     ["b_c (b/c/) links d (d/)"]),
    ("every offending edge of the folder is named", ["a", "b", "c"],
     {"a": [("a", ["b", "c"], False), ("a_extra", ["c"], False)], "b": [("b", [], False)],
      "c": [("c", [], False)]},
     ["a (a/) links b (b/)", "a (a/) links c (c/)", "a_extra (a/) links c (c/)"]),
    ("targets of one folder link each other", ["a", "b"],
     {"a": [("a", ["a_more"], False), ("a_more", [], False)], "b": [("b", ["a"], False)]},
     None),
    ("an alias is judged by the target it names", ["a", "b"],
     {"a": [("a", ["Tolvar::b"], False)], "b": [("b", [], False)]},
     ["a (a/) links b (b/)"]),
    ("a unit test may link testing/", ["a", "testing"],
     {"a": [("a", [], False), ("a_test", ["a", "testing_fake"], True)], "testing": [("testing_fake", ["a"], False)]},
     None),
    ("a library may not link testing/", ["a", "testing"],
     {"a": [("a", ["testing_fake"], False)], "testing": [("testing_fake", [], False)]},
     ["a (a/) links testing_fake (testing/)"]),
    ("a unit test may not link another folder listed later", ["a", "b", "testing"],
     {"a": [("a", [], False), ("a_test", ["b"], True)], "b": [("b", [], False)], "testing": []},
     ["a_test (a/) links b (b/)"]),
    ("packages and helpers outside the folders are not judged", ["a"],
     {"a": [("a", ["Pkg::thing", "top_helper", "-pthread"], False)]},
     None),
]


def write_project(root, folders, targets):
    lines = [
        "cmake_minimum_required(VERSION 3.25)",
        "project(LayerCheck LANGUAGES NONE)",
        f'list(APPEND CMAKE_MODULE_PATH "{HERE}")',
        "include(TolvarLayers)",
        "add_library(Pkg::thing INTERFACE IMPORTED)",
        "add_library(top_helper INTERFACE)",
        f"set(folders {' '.join(folders)})",
        "foreach(folder IN LISTS folders)",
        "  add_subdirectory(${folder})",
        "endforeach()",
        "tolvar_check_layers(${folders})",
    ]
    with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    for folder in folders:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        own = []
        for target, links, is_test in targets[folder]:
            own.append(f"add_library({target} INTERFACE)")
            if links:
                own.append(f"target_link_libraries({target} INTERFACE {' '.join(links)})")
            if is_test:
                own.append(f"set_target_properties({target} PROPERTIES TOLVAR_UNIT_TEST ON)")
        if folder == "b":
            own.append("add_library(Tolvar::b ALIAS b)")
        with open(os.path.join(root, folder, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(own) + "\n")


def main():
    failures = []
    for name, folders, targets, offending in CASES:
        with tempfile.TemporaryDirectory() as root:
            write_project(root, folders, targets)
            done = subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build")],
                                  capture_output=True, text=True)
        output = " ".join((done.stdout + done.stderr).split())
        if offending is None:
            if done.returncode != 0:
                failures.append(f"{name}: configure failed:\n{done.stderr}")
            continue
        if done.returncode == 0:
            failures.append(f"{name}: configure passed, expected it to name {offending}")
            continue
        for edge in offending:
            if edge not in output:
                failures.append(f"{name}: the message does not name {edge!r}:\n{done.stderr}")
        if output.count(") links ") != len(offending):
            failures.append(f"{name}: the message names other edges than {offending}:\n{done.stderr}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} trees, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
