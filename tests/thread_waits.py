"""Telling, from outside, that a thread of this process sleeps in a wait of its own.

A thread that waits for the interpreter lock sleeps in a futex wait with a
timeout (the lock's switch interval); one that waits on a native lock or
condition without a deadline sleeps in a futex wait without one. The kernel
shows both in /proc/self/task/<tid>/syscall: the number, then the arguments
(the fourth is the timeout)."""

import os
import platform
import time

FUTEX = {"x86_64": 202, "aarch64": 98}.get(platform.machine())


def in_untimed_futex_wait(native_id):
    try:
        with open(f"/proc/self/task/{native_id}/syscall") as syscall:
            fields = syscall.read().split()
    except OSError:
        return False
    return len(fields) > 4 and fields[0] == str(FUTEX) and int(fields[4], 16) == 0


def wait_until_sleeping_untimed(thread, seconds=60.0):
    """Waits until `thread` is seen in a wait without a deadline three times in a
    row, 10 ms apart; returns whether it was. Where the kernel does not tell,
    gives the thread half a second instead."""
    if FUTEX is None or not os.path.exists(f"/proc/self/task/{thread.native_id}/syscall"):
        time.sleep(0.5)
        return False
    deadline = time.monotonic() + seconds
    seen = 0
    while seen < 3 and time.monotonic() < deadline and thread.is_alive():
        seen = seen + 1 if in_untimed_futex_wait(thread.native_id) else 0
        time.sleep(0.01)
    return seen == 3
