"""The fixed cost of one search_flat call against NumPy's, thread count by thread count.

A search of a store that holds no vector, or one, costs only what every call
costs: the arguments, the hand-over of the shards to the pool and the wait for
it, the shards' read transactions, the merge and the result list. NumPy's
counterpart is `M @ q` and the top-k of a matrix of one row. One child process
per thread count, as in the threads section (bench/search.py), so that the pool
and BLAS both have that many threads.

Beside it, what the calling thread pays to resume after sleeping while the
workers read (bench/wake_latency.cpp): a search of a larger store sleeps longer,
and a processor left idle meanwhile may take long to run it again.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from bench import search as thread_search

from .section import PeerBench
from .threads import thread_counts
from .timing import format_seconds

DIM = 128
# Store name -> vectors in it.
STORES = {"empty": 0, "1 vector": 1}
WAKE_SOURCE = Path(__file__).resolve().parent.parent / "wake_latency.cpp"
WAKE_SLEEP_US = 300  # about a search of 10k x 128 on one thread
WAKE_ROUNDS = 2000


def child(folder, threads):
    """Runs in a process whose pool and BLAS have `threads` threads: prints the medians as JSON."""
    import tarnu_vec

    from . import timing
    from .search import numpy_top_k

    rng = np.random.default_rng(7)
    query = rng.standard_normal(DIM, dtype=np.float32)
    one_row = rng.standard_normal((1, DIM), dtype=np.float32)
    stores = {name: tarnu_vec.TarnuVec(os.path.join(folder, name), num_shards=thread_search.NUM_SHARDS)
              for name in STORES}
    functions = {name: (lambda store=store: store.search_flat(query, k=thread_search.K))
                 for name, store in stores.items()}
    functions["NumPy"] = lambda: numpy_top_k(one_row, query, thread_search.K)
    seconds = timing.time_calls(functions, max_calls=thread_search.SEARCH_CALLS_PER_BLOCK)
    print(json.dumps({"threads": threads, **seconds}))


class FixedCostBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)

    def run(self):
        report = self.report
        report.heading(2, "Fixed cost of one search_flat call against NumPy's")
        if self.skipped_for_missing("fixed", ("store_flat_vectors", "search_flat"), "the comparison"):
            return
        report.paragraph(
            f"search_flat (k = {thread_search.K}) of a store of {thread_search.NUM_SHARDS} shards that holds no "
            f"vector, and one that holds a single vector of dim {DIM}: what every call costs whatever the "
            "store's size (arguments, the hand-over of the shards to the pool and the wait for it, one read "
            "transaction per shard, the merge, the result list). NumPy: `M @ q` and the top-k of a 1 x "
            f"{DIM} matrix. One process per thread count, with tarnu_vec's pool and NumPy's BLAS both limited "
            "to that many threads; median per call, in alternating blocks.")
        folder = Path(tempfile.mkdtemp(prefix="tarnu_vec_fixed_", dir=self.work_dir))
        try:
            self._fill_stores(folder)
            rows = []
            ratios = []
            for threads in thread_counts():
                figures = self._measure(folder, threads)
                print(f"[fixed] threads {threads}: " + "  ".join(
                    f"{name} {format_seconds(figures[name])}" for name in (*STORES, "NumPy")), flush=True)
                rows.append([threads, *(format_seconds(figures[name]) for name in (*STORES, "NumPy")),
                             *(f"{figures[name] / figures['NumPy']:.2f}" for name in STORES)])
                ratios.append(f"{figures['1 vector'] / figures['NumPy']:.2f} on {threads} "
                              f"thread{'s' if threads > 1 else ''}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.headlines.append("Fixed cost, search_flat of a store of one vector ÷ NumPy on one row: "
                              + ", ".join(ratios) + ".")
        report.table(["threads", *(f"search_flat, {name}" for name in STORES), "NumPy, 1 row",
                      *(f"{name} ÷ NumPy" for name in STORES)], rows)
        self._report_wake_latency()

    def _report_wake_latency(self):
        binary = build_wake_latency(self.work_dir)
        if binary is None:
            self.report.paragraph("The wake-up of a sleeping thread could not be measured (no g++).")
            return
        cores = os.cpu_count() or 1
        busy = max(0, cores - 2)  # beside the sleeper and its waker
        figures = {spinners: wake_latency_seconds(binary, spinners) for spinners in (0, busy)}
        print("[fixed] wake-up after sleeping: " + "  ".join(
            f"{spinners} busy {format_seconds(seconds)}" for spinners, seconds in figures.items()), flush=True)
        self.report.paragraph(
            f"The calling thread sleeps in the kernel while the workers read, and every call pays for its "
            f"wake-up. A thread that slept {WAKE_SLEEP_US} µs while another worked resumes "
            f"{format_seconds(figures[0])} after that other thread wakes it when the other processors are idle, "
            f"and {format_seconds(figures[busy])} when {busy} more threads keep them busy (median of "
            f"{WAKE_ROUNDS}, bench/wake_latency.cpp). On fewer threads than processors the first figure is a "
            "part of every search that outlasts a short sleep; NumPy's calling thread computes and does not sleep.")
        self.headlines.append(
            f"Wake-up of a thread that slept {WAKE_SLEEP_US} µs: {format_seconds(figures[0])} with the other "
            f"processors idle, {format_seconds(figures[busy])} with them busy.")

    @staticmethod
    def _fill_stores(folder):
        import tarnu_vec

        for name, count in STORES.items():
            store = tarnu_vec.TarnuVec(str(folder / name), num_shards=thread_search.NUM_SHARDS)
            if count:
                vectors = np.random.default_rng(count).standard_normal((count, DIM), dtype=np.float32)
                store.store_flat_vectors(vectors, list(range(count)))
            del store

    @staticmethod
    def _measure(folder, threads):
        from . import timing

        out = subprocess.run(
            [sys.executable, "-m", "bench.peers.fixed_cost", "--blocks", str(timing.PLAN.blocks),
             "--settle", str(timing.PLAN.settle_seconds), "--scale", str(timing.PLAN.block_scale),
             str(folder), str(threads)],
            cwd=Path(__file__).resolve().parent.parent.parent, check=True,
            env=thread_search.child_environment(threads), capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])


def build_wake_latency(folder):
    """Compiles bench/wake_latency.cpp into folder; None where that fails."""
    return thread_search.build_program(WAKE_SOURCE, os.path.join(folder, "wake_latency"),
                                       ["-O2", "-std=c++20", "-pthread"])


def wake_latency_seconds(binary, spinners):
    """The best of three medians: other processes' load only adds to it."""
    return min(float(subprocess.run([binary, str(WAKE_SLEEP_US), str(spinners), str(WAKE_ROUNDS)], check=True,
                                    capture_output=True, text=True, env=thread_search.native_environment()).stdout)
               for _ in range(3))


def main(argv):
    import argparse

    from . import timing

    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=timing.PLAN.blocks)
    parser.add_argument("--settle", type=float, default=timing.PLAN.settle_seconds)
    parser.add_argument("--scale", type=float, default=timing.PLAN.block_scale)
    parser.add_argument("folder")
    parser.add_argument("threads", type=int)
    arguments = parser.parse_args(argv)
    timing.PLAN = timing.TimingPlan(arguments.blocks, arguments.settle, arguments.scale)
    child(arguments.folder, arguments.threads)


if __name__ == "__main__":
    main(sys.argv[1:])
