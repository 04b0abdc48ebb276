#!/usr/bin/env python3
"""Removes this user's named event semaphore sets that no process uses any
more. The runtime's named events are System V sets of two semaphores (the
signal and a user count kept with SEM_UNDO); a process that ends without
closing leaves its set behind with no users, and the runtime only reclaims it
when the same name is opened again. Test runs use a fresh name per process,
so without this their leftovers pile up until the system's limit of sets is
reached and every later test fails to create an event."""
import ctypes
import os
import subprocess
import sys
import time

IPC_RMID, IPC_STAT, GETVAL = 0, 2, 12
MIN_AGE_S = 60  # a set being made right now is never touched

libc = ctypes.CDLL("libc.so.6", use_errno=True)


def sets():
    out = subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout
    for line in out.splitlines()[3:]:
        f = line.split()
        if len(f) >= 5 and f[1].isdigit():
            yield int(f[1])


def main():
    uid = os.geteuid()
    now = time.time()
    removed = 0
    buf = ctypes.create_string_buffer(256)
    for semid in sets():
        if libc.semctl(semid, 0, IPC_STAT, buf) != 0:
            continue
        raw = buf.raw
        owner = int.from_bytes(raw[4:8], "little")
        mode = int.from_bytes(raw[20:22], "little") & 0o777
        otime = int.from_bytes(raw[48:56], "little")
        nsems = int.from_bytes(raw[80:88], "little")
        if owner != uid or mode != 0o600 or nsems != 2 or otime == 0:
            continue
        if now - otime < MIN_AGE_S or libc.semctl(semid, 1, GETVAL) != 0:
            continue
        if libc.semctl(semid, 0, IPC_RMID) == 0:
            removed += 1
    if removed:
        print(f"ipc-leftovers: removed {removed} unused event sets", file=sys.stderr)


if __name__ == "__main__":
    main()
