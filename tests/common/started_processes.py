"""Ends a process of a test together with what it started itself: the slot
service under a gateway starts the prompt server in a process group of its
own, which would otherwise outlive the test. The process is stopped first, so
that it starts nothing more, and its children are listed before it ends
(they then pass to init); they are ended by their pids and waited for."""
import os
import select
import signal


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(word) for word in f.read().split()]
    except OSError:
        pass
    return found


def wait_gone(pid, timeout):
    """Waits for a process that is not a child of this one to end: true once
    it has (a zombie nobody reaps any more has)."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], timeout)[0])
    finally:
        os.close(fd)


def stop(proc, timeout=60):
    """Ends proc (a subprocess.Popen) and the processes it started."""
    if proc.poll() is not None:
        return
    started = []
    try:
        os.kill(proc.pid, signal.SIGSTOP)
        started = children(proc.pid)
        proc.terminate()
        os.kill(proc.pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=timeout)
    except Exception:  # noqa: BLE001 - it is killed instead
        proc.kill()
        proc.wait()
    for pid in started:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        if not wait_gone(pid, timeout):
            os.kill(pid, signal.SIGKILL)
            wait_gone(pid, timeout)
