"""search_flat against NumPy on 1, 2, 4 and 8 threads, with its bandwidth against the memory-read limit.

The measurement is bench/search.py's: a child process per thread count, with the
pool (TARNU_VEC_THREADS) and NumPy's BLAS limited to that many threads.
"""

import os

from bench import search as thread_search

from .section import PeerBench
from .timing import format_seconds

QUICK_SETS = {"10k x 128": (10_000, 128)}


def thread_counts():
    cores = os.cpu_count() or 1
    return [t for t in thread_search.THREAD_COUNTS if t <= cores] or [1]


def format_fraction(fraction):
    return "—" if fraction is None else f"{fraction:.0%}"


class ThreadsBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.sets = QUICK_SETS if quick else thread_search.DATA_SETS

    def run(self):
        report = self.report
        report.heading(2, "search_flat against NumPy, thread count by thread count")
        if self.skipped_for_missing("threads", ("store_flat_vectors", "search_flat"), "the comparison"):
            return
        counts = thread_counts()
        report.paragraph(
            f"One process per thread count, with tarnu_vec's pool and NumPy's BLAS both limited to that many "
            f"threads; {thread_search.NUM_SHARDS} shards, k = {thread_search.K}, one query, no filter, standard "
            "normal float32. The ratio is search_flat's time over NumPy's (`M @ q`, `argpartition`, sort of the "
            "k): below 1, search_flat is faster. Bandwidth: the page bytes one search reads, per second, as a "
            f"fraction of the best all-core read of as many bytes (bench/read_bandwidth.cpp on all "
            f"{os.cpu_count()} cores, whatever the thread count; a store that fits the caches is read from them).")
        reader_dir = self.work_dir / "read_bandwidth"
        reader_dir.mkdir(parents=True, exist_ok=True)
        reader = thread_search.build_reader(str(reader_dir))
        if reader is None:
            report.paragraph("The all-core read could not be built (no g++): bandwidth fractions are left out.")
        rows = []
        for name, (vectors, dim) in self.sets.items():
            print(f"[threads] {name}: threads {counts}", flush=True)
            figures = thread_search.measure_data_set(name, vectors, dim, counts, reader, work_dir=str(self.work_dir))
            read = (f"{format_seconds(figures.read_seconds)}" if figures.read_seconds is not None else "—")
            for figure in figures.threads:
                gigabytes = figures.search_bytes / figure.ours / 1e9
                rows.append([name, figure.threads, format_seconds(figure.ours), format_seconds(figure.numpy),
                             f"{figure.ratio:.2f}", f"{gigabytes:.1f}", read,
                             format_fraction(figures.fraction_of_read(figure))])
                print(f"[threads] {thread_search.describe(figures, figure)}", flush=True)
            self.headlines.append(
                f"search_flat ÷ NumPy, {name}: "
                + ", ".join(f"{f.ratio:.2f} on {f.threads} thread{'s' if f.threads > 1 else ''}"
                            for f in figures.threads) + ".")
        report.table(["vectors", "threads", "search_flat", "NumPy", "search_flat ÷ NumPy", "search GB/s",
                      "all-core read", "of the all-core read"], rows)
