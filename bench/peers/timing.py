"""Median wall-clock time of repeated calls, after a warm-up call."""

import statistics
import time
from dataclasses import dataclass


@dataclass
class Timing:
    median_seconds: float
    runs: int


def time_call(fn, min_runs=5, max_runs=100, budget_seconds=0.4):
    """Times fn() repeatedly; the number of runs fits the budget, within bounds.

    The first call warms caches and sets the run count; it is not counted.
    """
    started = time.perf_counter()
    fn()
    warm_up = time.perf_counter() - started
    runs = int(budget_seconds / warm_up) if warm_up > 0 else max_runs
    runs = max(min_runs, min(max_runs, runs))
    samples = []
    for _ in range(runs):
        started = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - started)
    return Timing(statistics.median(samples), runs)


def time_fresh_runs(prepare, fn, runs):
    """Median time of fn(state) over runs fresh states made by prepare().

    For writes, which need an empty target each time; prepare() is not timed.
    """
    samples = []
    for _ in range(runs):
        state = prepare()
        started = time.perf_counter()
        fn(state)
        samples.append(time.perf_counter() - started)
        del state  # a store or environment is closed before the next one is made
    return Timing(statistics.median(samples), runs)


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
