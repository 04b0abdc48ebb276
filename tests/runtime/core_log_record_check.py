#!/usr/bin/python3
"""Reads the day's log file written by core_log_writer and decodes every
record field by field, independently of the C++ record definition."""
import fcntl
import json
import os
import struct
import subprocess
import sys
import time

RECORD = struct.Struct("<I128sQIII4104sQ856s")  # 5120 bytes, packed, little-endian
HEADER = 4096
EPOCH_1601_IN_100NS = 116444736000000000


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def cstr(field, name):
    check(b"\0" in field, name + " not NUL-terminated")
    text, rest = field.split(b"\0", 1)
    check(rest == b"\0" * len(rest), name + " has bytes after its NUL")
    return text.decode("latin-1")


def main():
    writer = sys.argv[1]
    check(RECORD.size == 5120, "record size %d" % RECORD.size)
    lock = open("/tmp/KoLog-core-test.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    name = time.strftime("/tmp/KoLog.%d/KoLog-%%Y%%m%%d.dat" % os.geteuid(), time.localtime())
    if os.path.exists(name):
        os.unlink(name)

    runs = []
    for n in (1, 2):
        # The day's file in /tmp, whatever runtime directory the caller has.
        env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
        out = subprocess.run([writer], check=True, capture_output=True, text=True,
                             env=env).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
        check(os.path.getsize(name) == HEADER + 3 * n * RECORD.size,
              "size after run %d: %d" % (n, os.path.getsize(name)))

    with open(name, "rb") as f:
        data = f.read()
    os.unlink(name)
    check(data[:HEADER] == b"\0" * HEADER, "header not zero")

    expected = [
        (2, "src/device/drv.cpp", 10, "u4Result = E0600007"),
        (1, None, 4294967295, "x" * 4096),
        (3, "", 0, "warning text"),
    ]
    for n, run in enumerate(runs):
        for i, (level, path, line, text) in enumerate(expected):
            off = HEADER + (3 * n + i) * RECORD.size
            (lvl, src, t1, pid, tid, ln, txt, t2, reserved) = RECORD.unpack_from(data, off)
            where = "run %d record %d: " % (n + 1, i)
            check(lvl == level, where + "level %d" % lvl)
            want_path = run["long_path"][-127:] if path is None else path
            check(cstr(src, "path") == want_path, where + "path")
            check(ln == line, where + "line %d" % ln)
            check(cstr(txt, "text") == text, where + "text")
            check(pid == run["pid"], where + "pid %d" % pid)
            check(tid == run["tid"], where + "tid %d" % tid)
            check(t1 == t2, where + "time fields differ")
            check(t1 % 10 == 0, where + "time not in whole microseconds")
            micros = (t1 - EPOCH_1601_IN_100NS) // 10
            check(run["before_us"] <= micros <= run["after_us"], where + "time %d outside the call" % micros)
            check(reserved == b"\0" * 856, where + "reserved bytes not zero")
    print("log records decoded: %d" % (len(runs) * len(expected)))


if __name__ == "__main__":
    main()
