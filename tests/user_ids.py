"""A user id for children that set RLIMIT_NPROC, which counts every process of
the user on the machine, not only the child's."""

import itertools
import os


def unused_user_id(lowest=200_000):
    """A user id under which no process on the machine runs, from `lowest` up."""
    used = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as status:
                used.update(int(uid) for line in status if line.startswith("Uid:") for uid in line.split()[1:])
        except OSError:  # the process has ended
            continue
    return next(uid for uid in itertools.count(lowest) if uid not in used)
