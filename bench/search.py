"""Exhaustive search speed against peers in the same run (not a test).

For each data set (1,000,000 x 128 and 100,000 x 768 random float32 vectors)
and each worker count, it times, with a warm cache:
  - search_flat, k=10, no filter;
  - NumPy on the same vectors in memory: M @ q, argpartition, sort of the k;
  - a memory-read baseline: one thread per worker summing its share of the
    shard files' bytes (the bytes the search reads, as mapped memory).
It prints each time, the ratio to NumPy and the bandwidth against the baseline.
It also times store_flat_vectors against writing the same page bytes with the
`lmdb` package.

    .venv/bin/python bench/search.py [--threads 8,4,2] [--repeat 7] [--small]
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

import numpy as np

NUM_SHARDS = 5
K = 10
DATA_SETS = {"1M x 128": (1_000_000, 128), "100k x 768": (100_000, 768)}
SMALL_DATA_SETS = {"100k x 128": (100_000, 128), "20k x 768": (20_000, 768)}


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


def best_of(repeat, function):
    function()  # warm the cache and the mapping
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times), float(np.median(times))


def shard_file_views(folder):
    views = []
    for shard in range(NUM_SHARDS):
        path = os.path.join(folder, "store", f"shard_{shard}", "data.mdb")
        size = os.path.getsize(path) // 8 * 8
        views.append(np.memmap(path, dtype=np.uint64, mode="r", shape=(size // 8,)))
    return views


def read_baseline(views, threads):
    """One thread per worker, each summing an equal share of all the bytes."""
    from concurrent.futures import ThreadPoolExecutor

    total = sum(len(v) for v in views)
    share = -(-total // threads)
    shares = [[] for _ in range(threads)]
    position = 0  # in words, over the files one after another
    for view in views:
        start = 0
        while start < len(view):
            owner = position // share
            end = min(len(view), start + (owner + 1) * share - position)
            shares[owner].append(view[start:end])
            position += end - start
            start = end
    pool = ThreadPoolExecutor(max_workers=threads)

    def sum_share(parts):
        return sum(int(part.sum()) for part in parts)

    def run():
        list(pool.map(sum_share, shares))

    return run, total * 8, pool


def child(folder, rows, dim, threads, repeat):
    import tarnu_vec

    data = np.load(os.path.join(folder, "data.npy"), mmap_mode=None)
    query = make_vectors(1, dim, seed=99)[0]
    store = tarnu_vec.TarnuVec(os.path.join(folder, "store"), num_shards=NUM_SHARDS)

    ours = best_of(repeat, lambda: store.search_flat(query, k=K))

    def numpy_search():
        scores = data @ query
        top = np.argpartition(scores, -K)[-K:]
        return top[np.argsort(-scores[top])]

    peer = best_of(repeat, numpy_search)
    run, nbytes, pool = read_baseline(shard_file_views(folder), threads)
    baseline = best_of(repeat, run)
    pool.shutdown()

    got = [i for _, i in store.search_flat(query, k=K)]
    expected = numpy_search().tolist()
    print(json.dumps({
        "ours": ours, "numpy": peer, "baseline": baseline, "baseline_bytes": nbytes,
        "search_bytes": rows * (8 + 4 * dim), "same_ids": sorted(got) == sorted(expected),
    }))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default=str(os.cpu_count()))
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--small", action="store_true", help="smaller data sets, for a quick look")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        folder, rows, dim, threads = args.child
        child(folder, int(rows), int(dim), int(threads), args.repeat)
        return

    import tarnu_vec

    thread_counts = [int(t) for t in args.threads.split(",")]
    for name, (rows, dim) in (SMALL_DATA_SETS if args.small else DATA_SETS).items():
        folder = tempfile.mkdtemp(prefix="tarnu_vec_bench_")
        try:
            data = make_vectors(rows, dim, seed=1)
            np.save(os.path.join(folder, "data.npy"), data)
            ours, peer, nbytes = time_ingest(tarnu_vec, folder, data)
            del data
            print(f"== {name}: {nbytes / 1e6:.0f} MB of pages in {NUM_SHARDS} shards")
            print(f"ingest   store_flat_vectors {ours * 1e3:8.1f} ms  {nbytes / ours / 1e6:7.0f} MB/s"
                  f" | lmdb package {peer * 1e3:8.1f} ms  {nbytes / peer / 1e6:7.0f} MB/s"
                  f" | ratio {peer / ours:5.2f}x")
            for threads in thread_counts:
                env = dict(os.environ, TARNU_VEC_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                           OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
                out = subprocess.run(
                    [sys.executable, __file__, "--repeat", str(args.repeat), "--child", folder, str(rows), str(dim),
                     str(threads)],
                    check=True, env=env, capture_output=True, text=True,
                ).stdout
                r = json.loads(out.strip().splitlines()[-1])
                ours_s, numpy_s, base_s = r["ours"][0], r["numpy"][0], r["baseline"][0]
                ours_bw = r["search_bytes"] / ours_s / 1e9
                base_bw = r["baseline_bytes"] / base_s / 1e9
                print(f"threads {threads:2d}  search_flat {ours_s * 1e3:7.2f} ms (median {r['ours'][1] * 1e3:7.2f})"
                      f" | numpy {numpy_s * 1e3:7.2f} ms -> {ours_s / numpy_s:4.2f} of numpy's time"
                      f" | {ours_bw:5.1f} GB/s vs baseline {base_bw:5.1f} GB/s = {ours_bw / base_bw:4.0%}"
                      f"{'' if r['same_ids'] else '  (ids differ from numpy!)'}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
