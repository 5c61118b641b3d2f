"""search_flat against NumPy across vector widths, on one thread and on all cores.

For each width, a store of 100,000 standard normal float32 vectors; the
measurement is bench/search.py's (a child process per thread count, with the
pool and NumPy's BLAS limited to that many threads, the two systems' calls in
alternating blocks). On one thread, the page bytes one search reads per second
stand beside the best one-thread read of as many bytes (bench/read_bandwidth.cpp),
and every scoring kernel is timed forced, beside the one the module picks.
"""

import os

from bench import search as thread_search

from .section import PeerBench
from .timing import format_seconds

VECTORS = 100_000
WIDTHS = (64, 128, 384, 768, 1024, 1536, 2048)
THREAD_COUNTS = (1, 8)
# Forced one by one on one thread (TARNU_VEC_KERNEL), beside the one the module picks.
KERNELS = ("scalar", "avx2", "avx512")
QUICK_VECTORS = 3_000
QUICK_WIDTHS = (64, 768)


def thread_counts():
    cores = os.cpu_count() or 1
    return sorted({min(t, cores) for t in THREAD_COUNTS})


def format_rate(nbytes, seconds):
    return "—" if seconds is None else f"{nbytes / seconds / 1e9:.1f}"


def kernel_row(dim, figures):
    picked = next(figure for figure in figures.threads if figure.threads == 1)
    forced = {kernel: figure for kernel, figure in figures.kernels.items() if figure is not None}
    fastest = min(forced, key=lambda kernel: forced[kernel].ratio) if forced else "—"
    return [dim, f"{picked.ratio:.2f}",
            *(f"{forced[kernel].ratio:.2f}" if kernel in forced else "—" for kernel in KERNELS), fastest]


class WidthsBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.vectors = QUICK_VECTORS if quick else VECTORS
        self.widths = QUICK_WIDTHS if quick else WIDTHS

    def run(self):
        report = self.report
        report.heading(2, "search_flat against NumPy across widths")
        if self.skipped_for_missing("widths", ("store_flat_vectors", "search_flat"), "the comparison"):
            return
        counts = thread_counts()
        report.paragraph(
            f"{self.vectors:,} standard normal float32 vectors of each width in {thread_search.NUM_SHARDS} shards, "
            f"k = {thread_search.K}, one query, no filter. One process per thread count, with tarnu_vec's pool "
            "and NumPy's BLAS both limited to that many threads; the two systems' calls alternate block by block. "
            "The ratio is search_flat's time over NumPy's (`M @ q`, `argpartition`, sort of the k): below 1, "
            "search_flat is faster. Search GB/s: the page bytes one search reads, per second. On one thread it "
            "stands beside the best one-thread read of as many bytes (bench/read_bandwidth.cpp with one thread, "
            "before and after the searches). NumPy reads its array from memory that it asks to be backed by huge "
            "pages; search_flat reads LMDB's map of the page cache.")
        reader_dir = self.work_dir / "read_bandwidth"
        reader_dir.mkdir(parents=True, exist_ok=True)
        reader = thread_search.build_reader(str(reader_dir))
        if reader is None:
            report.paragraph("The one-thread read could not be built (no g++): its column is left out.")
        rows, kernel_rows, ratios = [], [], {t: [] for t in counts}
        for dim in self.widths:
            name = f"{self.vectors // 1000}k x {dim}"
            print(f"[widths] {name}: threads {counts}", flush=True)
            nbytes = self.vectors * (8 + 4 * dim)
            read_before = thread_search.read_seconds(reader, nbytes, 1)
            # No all-core read here (reader None): the threads section gives it.
            figures = thread_search.measure_data_set(name, self.vectors, dim, counts, None,
                                                     work_dir=str(self.work_dir), kernels=KERNELS)
            kernel_rows.append(kernel_row(dim, figures))
            one_core_read = None
            if read_before is not None:
                one_core_read = min(read_before, thread_search.read_seconds(reader, nbytes, 1))
            for figure in figures.threads:
                single = figure.threads == 1
                rows.append([dim, figure.threads, format_seconds(figure.ours), format_seconds(figure.numpy),
                             f"{figure.ratio:.2f}", format_rate(nbytes, figure.ours),
                             format_rate(nbytes, one_core_read) if single else "",
                             f"{one_core_read / figure.ours:.0%}" if single and one_core_read else "",
                             "yes" if figure.same_ids else "**no**"])
                ratios[figure.threads].append(f"{dim}: {figure.ratio:.2f}")
                print(f"[widths] dim {dim:5d} threads {figure.threads}: search_flat {format_seconds(figure.ours)}, "
                      f"NumPy {format_seconds(figure.numpy)}, ratio {figure.ratio:.2f}, "
                      f"{format_rate(nbytes, figure.ours)} GB/s"
                      + (f" (one-thread read {format_rate(nbytes, one_core_read)} GB/s)" if single else ""), flush=True)
        report.table(["dimensions", "threads", "search_flat", "NumPy", "search_flat ÷ NumPy", "search GB/s",
                      "one-thread read GB/s", "of the one-thread read", "NumPy's top k"], rows)
        report.paragraph(
            "Each scoring kernel forced on one thread (`TARNU_VEC_KERNEL`, a process each, its calls alternating "
            "with NumPy's), as its time over NumPy's; \"picked\" is the module's own choice, the 1-thread row "
            "above; — where the CPU lacks the kernel.")
        report.table(["dimensions", "picked ÷ NumPy", *(f"{kernel} ÷ NumPy" for kernel in KERNELS),
                      "fastest forced"], kernel_rows)
        for threads, line in ratios.items():
            self.headlines.append(
                f"search_flat ÷ NumPy by width, {self.vectors:,} vectors on {threads} "
                f"thread{'s' if threads > 1 else ''}: " + ", ".join(line) + ".")
