"""Runs the peer comparisons and writes bench/RESULTS.md and bench/search_time.png."""

import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

from .call_memory import CallMemoryBench
from .filter_cost import FilterCostBench
from .filters import FiltersBench
from .fixed_cost import FixedCostBench
from .ingest import IngestBench
from .machine import describe_machine, limit_peer_threads, worker_count
from .others_load import OthersLoad, format_cores
from .plot import plot_search_times
from .records import RecordsBench
from .report import Report
from .search import SearchBench
from .single_objects import SingleObjectBench
from .threads import ThreadsBench
from .widths import WidthsBench
from .stores import import_faiss
from . import timing

BENCH_DIR = Path(__file__).resolve().parent.parent
BUSY_CORES = 0.25  # others' average use of the machine above which the report warns
SECTIONS = {"search": SearchBench, "threads": ThreadsBench, "fixed": FixedCostBench, "widths": WidthsBench,
            "ingest": IngestBench, "records": RecordsBench, "single": SingleObjectBench, "filters": FiltersBench,
            "filter_cost": FilterCostBench, "memory": CallMemoryBench}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m bench.peers", description=__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, for a check of the script itself (written to a temporary folder)")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="comma-separated subset of: " + ", ".join(SECTIONS))
    parser.add_argument("--output-dir", type=Path, default=None,
                        help="where RESULTS.md and search_time.png go (default: bench/, or a temporary "
                             "folder with --quick)")
    parser.add_argument("--work-dir", type=Path, default=None,
                        help="where the stores and databases are made (default: a temporary folder)")
    return parser.parse_args(argv)


def main(argv=None):
    arguments = parse_arguments(argv)
    chosen = [name.strip() for name in arguments.sections.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in SECTIONS]
    if unknown:
        raise SystemExit(f"unknown sections: {', '.join(unknown)}")
    output_dir = arguments.output_dir or (Path(tempfile.gettempdir()) / "tarnu_vec_bench_quick"
                                          if arguments.quick else BENCH_DIR)
    output_dir.mkdir(parents=True, exist_ok=True)
    work_dir = arguments.work_dir or Path(tempfile.mkdtemp(prefix="tarnu_vec_bench_"))
    work_dir.mkdir(parents=True, exist_ok=True)

    if arguments.quick:
        timing.use_quick_plan()
    threads = worker_count()
    blas_limit = limit_peer_threads(threads)
    faiss = import_faiss()
    if faiss is not None:
        faiss.omp_set_num_threads(threads)

    report = Report()
    report.heading(1, "tarnu_vec against its peers")
    report.paragraph(
        "Written by `make bench` (`python -m bench.peers`). Every figure is measured in one run on one machine, "
        "tarnu_vec and its peers on the same data. Reads are timed in alternating blocks: each system in turn "
        f"runs a block of calls ({timing.PLAN.blocks} per system), each after a {timing.PLAN.settle_seconds} s "
        "pause and an untimed warm-up call; writes alternate run by run, each into an empty target. A time is the "
        "median of all timed calls or runs. A ratio is the peer's time divided by tarnu_vec's, so above 1 "
        "tarnu_vec is faster and below 1 slower. "
        f"Every system is given {threads} threads: tarnu_vec through its pool (TARNU_VEC_THREADS, else all cores) "
        f"and {threads} shards, one pool task each; FAISS through `omp_set_num_threads`; NumPy's BLAS through "
        "threadpoolctl. The Python peers (lmdb, sqlite3) run on one thread unless stated.")
    busy_position = report.placeholder()
    if arguments.quick:
        report.paragraph("**Quick run** (`--quick`): small sizes; these figures only check the script.")
    headlines_position = report.placeholder()
    report.heading(2, "Machine")
    report.table(["", ""], describe_machine())

    started = time.perf_counter()
    others = OthersLoad()
    benches = {}
    try:
        for name in chosen:
            bench = SECTIONS[name](report, work_dir, threads, arguments.quick)
            bench.run()
            benches[name] = bench
    finally:
        if arguments.work_dir is None:
            shutil.rmtree(work_dir, ignore_errors=True)
    elapsed = time.perf_counter() - started
    others_cores = others.cores()
    if others_cores is not None and others_cores > BUSY_CORES:
        report.insert(busy_position, [
            f"**The machine was not idle:** other processes kept {others_cores:.1f} of its {os.cpu_count()} "
            "cores busy on average during the run, which slows most the systems that split one call over all "
            f"{threads} threads and wait for the last of them. Compare ratios within this run only, and see the "
            "\"others' cores\" column of the search tables.", ""])

    plot_path = output_dir / "search_time.png"
    search = benches.get("search")
    if search is not None and plot_search_times(search.figures, plot_path):
        report.heading(2, "Plot")
        report.paragraph(f"![search time against vectors]({plot_path.name})")
    if report.skipped:
        report.heading(2, "Skipped sections")
        report.bullets([f"{section}: {reason}" for section, reason in report.skipped])
    report.paragraph(f"Whole run: {elapsed:.0f} s; other processes kept {format_cores(others_cores)} cores busy "
                     "on average meanwhile.")
    headlines = [line for bench in benches.values() for line in getattr(bench, "headlines", [])]
    if headlines:
        report.insert(headlines_position, ["## Headlines", ""] + [f"- {line}" for line in headlines] + [""])
    results_path = output_dir / "RESULTS.md"
    results_path.write_text(report.render(), encoding="utf-8")
    print(f"wrote {results_path}" + (f" and {plot_path}" if plot_path.exists() else ""), flush=True)
    del blas_limit
    return 0
