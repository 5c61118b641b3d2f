"""The memory that one store_flat_vectors call takes beside its array.

Each case runs in a fresh process (`python -m bench.peers.call_memory --rows R
--dim D --batch B --shards S --directory DIR`, which prints one JSON line): it
makes the array and the identifier list, warms the module up on a store of its
own (the pool's threads, NumPy's tables), resets the process's peak resident
size (Linux: "5" written to /proc/self/clear_refs) and then stores every row,
in one call or in calls of B rows. The peak is VmHWM after the calls less VmRSS
before them. LMDB's share is what the write transactions hold until they
commit: every page that they write is a page of memory until then (without
MDB_WRITEMAP LMDB allocates its dirty pages), and the shards' transactions of
one call run at the same time. Into an empty store those are all the pages of
the shards' files, counted here with the `lmdb` package.
"""

import argparse
import gc
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from .section import PeerBench
from .stores import MAP_SIZE, fresh_directory, open_store

FULL_CASES = [(1_000_000, 128, 10_000), (250_000, 768, 10_000)]
QUICK_CASES = [(40_000, 128, 10_000)]
MIB = 2**20


def process_memory():
    """VmHWM, VmRSS and RssAnon of this process, in bytes."""
    figures = {}
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmRSS", "RssAnon"):
                figures[name] = int(value.split()[0]) * 1024
    return figures


def reset_peak_memory():
    with open("/proc/self/clear_refs", "w", encoding="ascii") as clear_refs:
        clear_refs.write("5")


def written_page_bytes(directory, num_shards):
    """All pages of the shards' main databases, per shard, in bytes; None without the lmdb package."""
    try:
        import lmdb
    except ImportError:
        return None
    sizes = []
    for shard in range(num_shards):
        environment = lmdb.open(str(directory / f"shard_{shard}"), readonly=True, lock=False)
        try:
            stat = environment.stat()
            sizes.append((stat["branch_pages"] + stat["leaf_pages"] + stat["overflow_pages"]) * stat["psize"])
        finally:
            environment.close()
    return sizes


def measure_in_this_process(rows, dim, batch, num_shards, directory):
    vectors = np.random.default_rng(rows + dim).standard_normal((rows, dim), dtype=np.float32)
    ids = list(range(rows))
    warm_up = open_store(fresh_directory(directory / "warm_up"), num_shards)
    warm_up.store_flat_vectors(vectors[:2 * num_shards], ids[:2 * num_shards])
    warm_up.close()
    store = open_store(fresh_directory(directory / "store"), num_shards)
    gc.collect()
    reset_peak_memory()
    before = process_memory()
    started = time.perf_counter()
    step = batch or rows
    for start in range(0, rows, step):
        store.store_flat_vectors(vectors[start:start + step], ids[start:start + step])
    seconds = time.perf_counter() - started
    after = process_memory()
    store.close()
    return {"rows": rows, "dim": dim, "batch": batch, "shards": num_shards, "array_bytes": vectors.nbytes,
            "peak_increase": after["VmHWM"] - before["VmRSS"],
            "anonymous_after": after["RssAnon"] - before["RssAnon"], "seconds": seconds,
            "page_bytes": written_page_bytes(directory / "store", num_shards)}


def measure(rows, dim, batch, num_shards, directory, python=sys.executable):
    """One case in a fresh process of `python` (which must import tarnu_vec)."""
    root = Path(__file__).resolve().parent.parent.parent
    completed = subprocess.run(
        [python, "-m", "bench.peers.call_memory", "--rows", str(rows), "--dim", str(dim), "--batch", str(batch),
         "--shards", str(num_shards), "--directory", str(directory)],
        cwd=root, check=True, capture_output=True, text=True)
    return json.loads(completed.stdout.splitlines()[-1])


def format_mib(size):
    return f"{size / MIB:,.0f} MiB"


class CallMemoryBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.cases = QUICK_CASES if quick else FULL_CASES

    def run(self):
        report = self.report
        report.heading(2, "Memory of one big store_flat_vectors call")
        if self.skipped_for_missing("memory", ("store_flat_vectors",)):
            return
        if not Path("/proc/self/clear_refs").exists():
            report.skip("memory", "the peak resident size cannot be reset here (no /proc/self/clear_refs)")
            return
        report.paragraph(
            "Each case in a fresh process: the array (standard normal float32) and the list of ids 0..n-1 are made "
            f"first, then every row is stored into a new store of {self.threads} shards, in one call or in calls "
            "of the given number of rows. Peak: the process's peak resident size during the calls (VmHWM, reset "
            "just before them) less its resident size before them; anonymous after: RssAnon after the calls less "
            "before. LMDB's dirty pages: the pages that the shards' write transactions wrote, which each holds in "
            "memory until it commits (read back with the `lmdb` package); the shards of one call write at the "
            "same time, so their pages add up; the largest shard's alone is what one shard at a time would hold.")
        rows = []
        for count, dim, batch in self.cases:
            for step in (0, batch):
                print(f"[memory] {count:,} x {dim}, " + (f"calls of {step:,}" if step else "one call"), flush=True)
                figures = measure(count, dim, step, self.threads, self.work_dir / "call_memory")
                array = figures["array_bytes"]
                pages = figures["page_bytes"]
                page_cells = ([format_mib(sum(pages)), f"{sum(pages) / array:.2f}", f"{max(pages) / array:.2f}"]
                              if pages and not step else ["—", "—", "—"])
                rows.append([f"{count:,} x {dim}", format_mib(array), f"{step:,} rows" if step else "one call",
                             format_mib(figures["peak_increase"]), f"{figures['peak_increase'] / array:.2f}",
                             format_mib(figures["anonymous_after"]), *page_cells,
                             f"{figures['seconds']:.2f} s"])
                if not step:
                    self.headlines.append(
                        f"store_flat_vectors of {count:,} x {dim} in one call: peak memory "
                        f"{figures['peak_increase'] / array:.2f} × the array ({format_mib(array)}).")
        fresh_directory(self.work_dir / "call_memory")
        report.table(["array", "size", "calls", "peak", "peak ÷ array", "anonymous after", "LMDB's dirty pages",
                      "÷ array", "largest shard's ÷ array", "time"], rows)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m bench.peers.call_memory", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--dim", type=int, required=True)
    parser.add_argument("--batch", type=int, default=0, help="rows per call; 0: all in one call")
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--directory", type=Path, required=True, help="made if missing; its stores are replaced")
    arguments = parser.parse_args(argv)
    figures = measure_in_this_process(arguments.rows, arguments.dim, arguments.batch, arguments.shards,
                                      arguments.directory)
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
