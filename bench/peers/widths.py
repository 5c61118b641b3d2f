"""search_flat against NumPy across vector widths, on one thread and on all cores, and the kernels beneath it.

For each width, a store of 100,000 standard normal float32 vectors; the
measurement is bench/search.py's (a child process per thread count, with the
pool and NumPy's BLAS limited to that many threads, the two systems' calls in
alternating blocks). On one thread, the page bytes one search reads per second
stand beside the best one-thread read of as many bytes (bench/read_bandwidth.cpp).
Then bench/kernel_sweep.cpp runs every scoring kernel over the same store's
pages on one thread, beside a plain read of them, and names the one the module
picks.
"""

import os
import subprocess
from pathlib import Path

from bench import search as thread_search

from .section import PeerBench
from .timing import format_seconds

VECTORS = 100_000
WIDTHS = (64, 128, 384, 768, 1024, 1536, 2048)
THREAD_COUNTS = (1, 8)
QUICK_VECTORS = 3_000
QUICK_WIDTHS = (64, 768)
SWEEP_PASSES = 7
QUICK_SWEEP_PASSES = 2
SOURCE_DIR = Path(__file__).resolve().parent.parent.parent / "src"
SWEEP_SOURCE = Path(__file__).resolve().parent.parent / "kernel_sweep.cpp"


def thread_counts():
    cores = os.cpu_count() or 1
    return sorted({min(t, cores) for t in THREAD_COUNTS})


def format_rate(nbytes, seconds):
    return "—" if seconds is None else f"{nbytes / seconds / 1e9:.1f}"


def build_sweep(folder):
    """Compiles the kernel sweep into folder, as the module compiles its kernels; None where that fails."""
    return thread_search.build_program(SWEEP_SOURCE, os.path.join(folder, "kernel_sweep"),
                                       ["-O3", "-std=c++20", "-ffp-contract=off", "-I", str(SOURCE_DIR)], ["-llmdb"])


def run_sweep(sweep, store, dim, passes):
    """{"read": seconds, kernel: (seconds, same scores as scalar), "picked": kernel} for one store."""
    out = subprocess.run([sweep, store, str(thread_search.NUM_SHARDS), str(dim), str(passes)], check=True,
                         capture_output=True, text=True,
                         env=thread_search.native_environment(leave_out=("TARNU_VEC_KERNEL",))).stdout
    figures = {}
    for line in out.splitlines():
        name, *values = line.split()
        if name == "picked":
            figures["picked"] = values[0]
        elif name == "read":
            figures["read"] = float(values[0])
        else:
            figures[name] = (float(values[0]), values[1] == "1")
    return figures


class WidthsBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.vectors = QUICK_VECTORS if quick else VECTORS
        self.widths = QUICK_WIDTHS if quick else WIDTHS
        self.sweep_passes = QUICK_SWEEP_PASSES if quick else SWEEP_PASSES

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
        tools = self.work_dir / "width_tools"
        tools.mkdir(parents=True, exist_ok=True)
        reader = thread_search.build_reader(str(tools))
        sweep = build_sweep(str(tools))
        if reader is None:
            report.paragraph("The one-thread read could not be built (no g++): its column is left out.")
        rows, kernel_rows, ratios = [], [], {t: [] for t in counts}
        kernels = []
        for dim in self.widths:
            name = f"{self.vectors // 1000}k x {dim}"
            print(f"[widths] {name}: threads {counts}", flush=True)
            nbytes = self.vectors * (8 + 4 * dim)
            read_before = thread_search.read_seconds(reader, nbytes, 1)
            swept = {}

            def on_store(store, dim=dim, swept=swept):
                if sweep is not None:
                    swept.update(run_sweep(sweep, store, dim, self.sweep_passes))

            # No all-core read here (reader None): the threads section gives it.
            figures = thread_search.measure_data_set(name, self.vectors, dim, counts, None,
                                                     work_dir=str(self.work_dir), on_store=on_store)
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
            if swept:
                kernels = [k for k in swept if k not in ("read", "picked")]
                fastest = min(kernels, key=lambda k: swept[k][0])
                kernel_rows.append([dim, format_rate(nbytes, swept["read"]),
                                    *(format_rate(nbytes, swept[k][0]) + ("" if swept[k][1] else " (**scores differ**)")
                                      for k in kernels),
                                    swept["picked"], fastest])
                print(f"[widths] dim {dim:5d} kernels on one thread: "
                      + ", ".join(f"{k} {format_rate(nbytes, swept[k][0])} GB/s" for k in kernels)
                      + f"; picked {swept['picked']}", flush=True)
        report.table(["dimensions", "threads", "search_flat", "NumPy", "search_flat ÷ NumPy", "search GB/s",
                      "one-thread read GB/s", "of the one-thread read", "NumPy's top k"], rows)
        if kernel_rows:
            report.paragraph(
                "The scoring kernels beneath the search, each over the same store's pages on one thread, as the "
                "search scores them (a page at a time, the head of the shard's next page fetched ahead), in GB/s of page bytes; "
                "the passes take turns, median of "
                f"{self.sweep_passes} (bench/kernel_sweep.cpp). \"scalar\" is the plain loop of the same sums, one "
                "record after another; \"plain read\" sums the same bytes as 64-bit words. Every kernel's scores "
                "are the scalar loop's, bit for bit, unless marked. \"picked\": the kernel the module chooses.")
            report.table(["dimensions", "plain read", *kernels, "picked", "fastest"], kernel_rows)
        elif sweep is None:
            report.paragraph("The kernel sweep could not be built (no g++ or liblmdb): its table is left out.")
        for threads, line in ratios.items():
            self.headlines.append(
                f"search_flat ÷ NumPy by width, {self.vectors:,} vectors on {threads} "
                f"thread{'s' if threads > 1 else ''}: " + ", ".join(line) + ".")
