"""What an append costs as the store grows.

store_flat_vectors checks the length of every page of every shard against the
call's dimension, whether it writes there or not. Each shard's environment keeps
a summary of its page lengths for one snapshot, so a call walks a shard's page
keys only when a commit it did not make came after the summary (another
process's write, an index write, a delete, a compaction); an append updates the
summary of the shards it writes. --append 1 writes one shard per call and shows
what checking the others costs. The peer is the same append into a store that
starts empty, in the same run: the ratio is what the store's size adds.
delete_flat_vectors with no identifiers checks through the summaries and then
walks every page once in its write transaction, changing nothing: its time
bounds what a walk costs.

    .venv/bin/python bench/append.py [--vectors N] [--append M] [--dim D] [--repeat R]
"""

import argparse
import statistics
import tempfile
import time

import numpy as np

import tarnu_vec

MAP_SIZE = 1 << 34


def median_time(repeat, run):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vectors", type=int, default=1_000_000)
    parser.add_argument("--append", type=int, default=1_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--shards", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=21)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    batch = rng.standard_normal((args.append, args.dim), dtype=np.float32)
    with tempfile.TemporaryDirectory() as directory:
        large = tarnu_vec.TarnuVec(f"{directory}/large", num_shards=args.shards, map_size=MAP_SIZE)
        step = 100_000
        for start in range(0, args.vectors, step):
            rows = min(step, args.vectors - start)
            large.store_flat_vectors(rng.standard_normal((rows, args.dim), dtype=np.float32),
                                     range(start, start + rows))
        # Each timed append adds new identifiers, in the large store and in the
        # one that starts empty alike.
        next_id = [args.vectors]

        def append_to(store):
            def run():
                store.store_flat_vectors(batch, range(next_id[0], next_id[0] + args.append))
                next_id[0] += args.append
            return run

        empty = tarnu_vec.TarnuVec(f"{directory}/empty", num_shards=args.shards, map_size=MAP_SIZE)
        into_empty = append_to(empty)
        into_large = append_to(large)
        into_empty(), into_large()  # warm-up
        times_empty, times_large = [], []
        for _ in range(args.repeat):  # alternated, so that noise falls on both
            times_empty.append(median_time(1, into_empty))
            times_large.append(median_time(1, into_large))
        walk = median_time(args.repeat, lambda: large.delete_flat_vectors([], args.dim))
        pages = -(-args.vectors // 256)

    append_empty, append_large = statistics.median(times_empty), statistics.median(times_large)
    print(f"{args.append} x {args.dim} appended, {args.shards} shards, median of {args.repeat}")
    print(f"into an empty store             {append_empty * 1e3:8.3f} ms")
    print(f"into a store of {args.vectors:>9,} vectors {append_large * 1e3:8.3f} ms"
          f"   ratio {append_large / append_empty:.2f}")
    print(f"a walk of every page (~{pages} pages, delete_flat_vectors([]))  {walk * 1e3:8.3f} ms")


if __name__ == "__main__":
    main()
