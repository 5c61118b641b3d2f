"""Median wall-clock times of the systems under comparison, measured in alternating blocks.

The systems take turns, block by block, so a change in the machine's load during
the run touches all of them alike. Calls are not interleaved one by one: the
thread pools of BLAS, OpenMP and TBB keep spinning for a while after their work,
and would take the cores from the next system. Each block therefore begins with a
pause and an untimed call.
"""

import statistics
import time
from dataclasses import dataclass


def _seconds(fn, *arguments):
    started = time.perf_counter()
    fn(*arguments)
    return time.perf_counter() - started


@dataclass
class TimingPlan:
    blocks: int = 5
    settle_seconds: float = 0.4  # idle threads of the previous system go to sleep (OpenBLAS spins ~0.1 s)
    block_scale: float = 1.0


PLAN = TimingPlan()


def use_quick_plan():
    """One short block per system: for checking the script, not for figures."""
    global PLAN
    PLAN = TimingPlan(blocks=1, settle_seconds=0.01, block_scale=0.1)


def time_calls(functions, block_seconds=0.1, min_calls=2, max_calls=30):
    """{name: fn} -> {name: median seconds of fn()} over PLAN.blocks blocks per system.

    In each block: a pause, one untimed call (warms caches, sets the block's call
    count so that it lasts about block_seconds, within the bounds), then the timed calls.
    """
    samples = {name: [] for name in functions}
    block_seconds *= PLAN.block_scale
    for _ in range(PLAN.blocks):
        for name, fn in functions.items():
            time.sleep(PLAN.settle_seconds)
            warm_up = _seconds(fn)
            calls = int(block_seconds / warm_up) if warm_up > 0 else max_calls
            for _ in range(max(min_calls, min(max_calls, calls))):
                samples[name].append(_seconds(fn))
    return {name: statistics.median(times) for name, times in samples.items()}


def time_fresh_calls(writers, rounds):
    """{name: (prepare, fn)} -> {name: median seconds of fn(prepare())}.

    For writes, which need an empty target each time; prepare() is not timed, and
    each target is dropped (a store or environment closed) before the next is made.
    """
    samples = {name: [] for name in writers}
    for _ in range(rounds):
        for name, (prepare, fn) in writers.items():
            target = prepare()
            time.sleep(PLAN.settle_seconds)
            samples[name].append(_seconds(fn, target))
            del target
    return {name: statistics.median(times) for name, times in samples.items()}


def format_seconds(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1.0:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def format_ratio(peer_seconds, our_seconds):
    """Peer time over our time: above 1, tarnu_vec is faster."""
    if our_seconds <= 0:
        return "n/a"
    return f"{peer_seconds / our_seconds:.3g}"
