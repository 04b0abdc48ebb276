#!/usr/bin/env python3
"""Prints the telling lines of each failed test from CTest's LastTest.log,
compactly, so that the end of a long CI log says why each test failed."""
import re
import sys

TELLING = re.compile(r"Failure|Expected|Which is|Value of|Actual|FAIL|wrong|Error|"
                     r"AddressSanitizer|LeakSanitizer|runtime error|Traceback|assert|"
                     r"Timeout|terminate|SUMMARY|FAILED \]|Exception|\.py\", line|FAULT|"
                     r"watchdog|crashed|ended with status|ended before|could not")
PER_TEST = 14
MAX_TESTS = 6


def blocks(text):
    # Each test's record runs from "<n>/<N> Testing: name" to its verdict.
    for m in re.finditer(r"^\d+/\d+ Testing: (.+?)\n(.*?)^Test (Passed|Failed)\.?",
                         text, re.S | re.M):
        yield m.group(1), m.group(2), m.group(3)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "Testing/Temporary/LastTest.log"
    try:
        text = open(path, errors="replace").read()
    except OSError:
        return
    failed = [(n, b) for n, b, v in blocks(text) if v == "Failed"]
    names = {n for n, _ in failed}
    print(f"\n==== why the {len(failed)} failed test(s) failed (from {path}) ====")
    for name, body in failed[:MAX_TESTS]:
        out = body.split("Output:\n", 1)[-1]
        lines = [l.rstrip()[:200] for l in out.splitlines() if TELLING.search(l)]
        print(f"-- {name}")
        for l in lines[:PER_TEST]:
            print("   " + l)
        if len(lines) > PER_TEST:
            print(f"   ... {len(lines) - PER_TEST} more")
    if len(failed) > MAX_TESTS:
        print(f"-- and {len(failed) - MAX_TESTS} more: " +
              ", ".join(sorted(names)[MAX_TESTS:MAX_TESTS + 20]))


if __name__ == "__main__":
    main()
