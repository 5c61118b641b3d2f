"""How much of the machine other processes used while a measurement ran.

The busy time of all cores (from /proc/stat) less this process's own CPU time,
over the wall time: on a shared machine, it tells which figures were disturbed.
"""

import os
import resource
import time


def _all_cores_busy_seconds():
    try:
        with open("/proc/stat", encoding="ascii") as stat:
            fields = stat.readline().split()
    except OSError:
        return None
    # cpu user nice system idle iowait irq softirq steal ...
    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(value) for value in fields[1:9])
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def _own_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class OthersLoad:
    """Started on creation; cores() gives the others' average number of busy cores since then."""

    def __init__(self):
        self._wall = time.perf_counter()
        self._busy = _all_cores_busy_seconds()
        self._own = _own_seconds()

    def cores(self):
        busy = _all_cores_busy_seconds()
        wall = time.perf_counter() - self._wall
        if busy is None or self._busy is None or wall <= 0:
            return None
        others = (busy - self._busy) - (_own_seconds() - self._own)
        return max(0.0, others / wall)


def format_cores(cores):
    return "?" if cores is None else f"{cores:.1f}"
