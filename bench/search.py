"""search_flat against NumPy, thread count by thread count (not a test).

For each data set (10k, 100k and 1M x 128, 100k x 768 and 100k x 1536
standard normal float32 vectors, in 8 shards) and each thread count, a child
process with the pool and NumPy's BLAS both limited to that many threads
(TARNU_VEC_THREADS, OPENBLAS_NUM_THREADS, ...) times, warm, in alternating blocks:
  - search_flat, k=10, no filter;
  - NumPy on the same vectors in memory: M @ q, argpartition, sort of the k.
It prints each time, their ratio (search_flat's time over NumPy's: below 1,
search_flat is faster) and search_flat's bandwidth (the page bytes it reads per
second) as a fraction of the memory-read limit: the best all-core read of as
many bytes (bench/read_bandwidth.cpp, built here with g++; every core of the
machine, whatever the thread count). It also times store_flat_vectors against
writing the same page bytes with the `lmdb` package.

    .venv/bin/python bench/search.py [--threads 1,2,4,8] [--sets 10k,1M] [--blocks 5]

`make bench` (bench.peers) runs the same measurement and writes its table to
bench/RESULTS.md.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

if __package__ in (None, ""):  # run as a script: make the bench package importable
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench.peers import timing  # noqa: E402

NUM_SHARDS = 8
K = 10
DATA_SETS = {"10k x 128": (10_000, 128), "100k x 128": (100_000, 128), "1M x 128": (1_000_000, 128),
             "100k x 768": (100_000, 768), "100k x 1536": (100_000, 1536)}
THREAD_COUNTS = (1, 2, 4, 8)
# A block lasts about 0.1 s of calls for both systems: repeated queries, as an
# application makes them, rather than the first few after each pause.
SEARCH_CALLS_PER_BLOCK = 2000
# The all-core read keeps its best pass of at least this many, over at least READ_SECONDS.
READ_PASSES = 20
READ_SECONDS = 0.5
READER_SOURCE = Path(__file__).resolve().parent / "read_bandwidth.cpp"
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


@dataclass
class ThreadFigure:
    threads: int
    ours: float  # median seconds per call
    numpy: float
    same_ids: bool

    @property
    def ratio(self):
        return self.ours / self.numpy


@dataclass
class DataSetFigures:
    name: str
    rows: int
    dim: int
    search_bytes: int  # page bytes one search reads
    read_seconds: float  # the all-core read of search_bytes (None where it could not be built)
    threads: list  # ThreadFigure per thread count

    def fraction_of_read(self, figure):
        if self.read_seconds is None:
            return None
        return self.read_seconds / figure.ours


def make_vectors(rows, dim, seed):
    return np.random.default_rng(seed).standard_normal((rows, dim), dtype=np.float32)


def pages_of(data, ids, num_shards):
    """The page bytes each shard receives from one store_flat_vectors call into empty shards."""
    record_len = 8 + 4 * data.shape[1]
    per_shard = [[] for _ in range(num_shards)]
    for i, identifier in enumerate(ids):
        per_shard[abs(identifier) % num_shards].append(struct.pack("<q", identifier) + data[i].tobytes())
    pages = []
    for records in per_shard:
        pages.append([b"".join(records[p : p + 256]) for p in range(0, len(records), 256)])
    return pages, record_len


def time_ingest(tarnu_vec, folder, data):
    ids = list(range(len(data)))
    start = time.perf_counter()
    store = tarnu_vec.TarnuVec(os.path.join(folder, "store"), num_shards=NUM_SHARDS)
    store.store_flat_vectors(data, ids)
    ours = time.perf_counter() - start
    del store

    import lmdb

    pages, _ = pages_of(data, ids, NUM_SHARDS)
    for shard in range(NUM_SHARDS):
        os.makedirs(os.path.join(folder, "peer", f"shard_{shard}"))
    start = time.perf_counter()
    for shard, shard_pages in enumerate(pages):
        env = lmdb.open(os.path.join(folder, "peer", f"shard_{shard}"), map_size=200_000_000_000, max_dbs=1,
                        subdir=True, create=True)
        with env.begin(write=True) as txn:
            for number, page in enumerate(shard_pages):
                txn.put(b"p" + struct.pack(">I", number), page)
        env.close()
    peer = time.perf_counter() - start
    return ours, peer, sum(len(p) for s in pages for p in s)


def native_environment(leave_out=()):
    """This process's environment for a compiler or a compiled program, without a
    sanitizer's runtime that this process may have preloaded (its leak report at exit
    would fail them) and without the variables in `leave_out`."""
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD" and key not in leave_out}


def build_program(source, binary, flags, libraries=()):
    """Compiles `source` into `binary` with g++ (or $CXX); its path, or None where that fails."""
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None:
        return None
    built = subprocess.run([compiler, *flags, "-o", binary, str(source), *libraries], capture_output=True, text=True,
                           env=native_environment())
    return binary if built.returncode == 0 else None


def build_reader(folder):
    """Compiles the all-core reader into folder; None where that fails."""
    return build_program(READER_SOURCE, os.path.join(folder, "read_bandwidth"),
                         ["-O3", "-march=native", "-std=c++20", "-pthread"])


def read_seconds(reader, nbytes, threads):
    """The best time of a read of nbytes by `threads` threads at once (None without the reader)."""
    if reader is None:
        return None
    passes = max(READ_PASSES, min(20_000, int(READ_SECONDS * 50e9 / max(nbytes, 1))))
    out = subprocess.run([reader, str(nbytes), str(threads), str(passes)], check=True,
                         capture_output=True, text=True, env=native_environment()).stdout
    return float(out.split()[0])


def all_core_read_seconds(reader, nbytes):
    return read_seconds(reader, nbytes, os.cpu_count() or 1)


def child(folder, dim):
    """Runs in a process whose pool and BLAS have the thread count under test."""
    import tarnu_vec

    data = np.load(os.path.join(folder, "data.npy"))
    query = make_vectors(1, dim, seed=99)[0]
    store = tarnu_vec.TarnuVec(os.path.join(folder, "store"), num_shards=NUM_SHARDS)

    def numpy_search():
        scores = data @ query
        top = np.argpartition(scores, -K)[-K:]
        return top[np.argsort(-scores[top])]

    seconds = timing.time_calls({"ours": lambda: store.search_flat(query, k=K), "numpy": numpy_search},
                                max_calls=SEARCH_CALLS_PER_BLOCK)
    got = [i for _, i in store.search_flat(query, k=K)]
    print(json.dumps({**seconds, "same_ids": sorted(got) == sorted(numpy_search().tolist())}))


def child_environment(threads):
    env = dict(os.environ, TARNU_VEC_THREADS=str(threads))
    for variable in BLAS_VARIABLES:
        env[variable] = str(threads)
    return env


def measure_data_set(name, rows, dim, thread_counts, reader, work_dir=None, on_ingest=None, on_store=None):
    """Builds the store, then times every thread count in a child process of its own; then
    on_store(store directory), if given, while the store is still there."""
    import tarnu_vec

    folder = tempfile.mkdtemp(prefix="tarnu_vec_bench_", dir=work_dir)
    try:
        data = make_vectors(rows, dim, seed=1)
        np.save(os.path.join(folder, "data.npy"), data)
        if on_ingest is not None:
            on_ingest(time_ingest(tarnu_vec, folder, data))
        else:
            store = tarnu_vec.TarnuVec(os.path.join(folder, "store"), num_shards=NUM_SHARDS)
            store.store_flat_vectors(data, list(range(rows)))
            del store
        del data
        search_bytes = rows * (8 + 4 * dim)
        read_before = all_core_read_seconds(reader, search_bytes)
        figures = DataSetFigures(name, rows, dim, search_bytes, read_before, [])
        for threads in thread_counts:
            out = subprocess.run(
                [sys.executable, str(Path(__file__).resolve()), "--blocks", str(timing.PLAN.blocks), "--child", folder,
                 str(dim)],
                check=True, env=child_environment(threads), capture_output=True, text=True,
            ).stdout
            r = json.loads(out.strip().splitlines()[-1])
            figures.threads.append(ThreadFigure(threads, r["ours"], r["numpy"], r["same_ids"]))
        if on_store is not None:
            on_store(os.path.join(folder, "store"))
        if read_before is not None:  # read again, and keep the better: a busy core slows every pass of one read
            figures.read_seconds = min(read_before, all_core_read_seconds(reader, search_bytes))
        return figures
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def describe(figures, figure):
    fraction = figures.fraction_of_read(figure)
    bandwidth = figures.search_bytes / figure.ours / 1e9
    return (f"threads {figure.threads:2d}  search_flat {timing.format_seconds(figure.ours):>9}"
            f" | numpy {timing.format_seconds(figure.numpy):>9} -> ratio {figure.ratio:4.2f}"
            f" | {bandwidth:5.1f} GB/s = "
            + (f"{fraction:4.0%} of the all-core read" if fraction is not None else "(no all-core read)")
            + ("" if figure.same_ids else "  (ids differ from numpy!)"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default=",".join(str(t) for t in THREAD_COUNTS))
    parser.add_argument("--sets", default=None,
                        help="comma-separated names without spaces, e.g. 10kx128,1Mx128 (default: all)")
    parser.add_argument("--blocks", type=int, default=timing.PLAN.blocks, help="timed blocks per system")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    timing.PLAN.blocks = args.blocks
    if args.child:
        folder, dim = args.child
        child(folder, int(dim))
        return

    thread_counts = [int(t) for t in args.threads.split(",")]
    wanted = [w.strip() for w in args.sets.split(",")] if args.sets else None
    reader_dir = tempfile.mkdtemp(prefix="tarnu_vec_reader_")
    try:
        reader = build_reader(reader_dir)
        for name, (rows, dim) in DATA_SETS.items():
            if wanted and name.replace(" ", "") not in wanted:
                continue

            def report_ingest(result, name=name):
                ours, peer, nbytes = result
                print(f"== {name}: {nbytes / 1e6:.0f} MB of pages in {NUM_SHARDS} shards")
                print(f"ingest   store_flat_vectors {ours * 1e3:8.1f} ms  {nbytes / ours / 1e6:7.0f} MB/s"
                      f" | lmdb package {peer * 1e3:8.1f} ms  {nbytes / peer / 1e6:7.0f} MB/s"
                      f" | ratio {peer / ours:5.2f}x", flush=True)

            figures = measure_data_set(name, rows, dim, thread_counts, reader, on_ingest=report_ingest)
            if figures.read_seconds is not None:
                print(f"all-core read of {figures.search_bytes / 1e6:.0f} MB on {os.cpu_count()} threads: "
                      f"{timing.format_seconds(figures.read_seconds)}"
                      f" ({figures.search_bytes / figures.read_seconds / 1e9:.1f} GB/s)")
            for figure in figures.threads:
                print(describe(figures, figure), flush=True)
    finally:
        shutil.rmtree(reader_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
