"""Object records: store_data and get_data against a hand-written loop.

The peer is what a caller would write with the `lmdb` package and pickle: one
environment, one write transaction with the keys put in sorted order, and one
read transaction for the reads. Both run in the same process on the same data;
the figures printed are ratios, so they hold across machines.

    PYTHONPATH=build/dev .venv/bin/python bench/records.py [--count N] [--repeat R]
"""

import argparse
import gc
import pickle
import struct
import tempfile
import time

import lmdb

import tarnu_vec

MAP_SIZE = 1 << 32


def small_dicts(count):
    return [{"id": i, "name": f"item-{i}", "score": i * 0.5, "tags": ["a", "b"]} for i in range(count)]


def record_key(identifier):
    return struct.pack("<q", identifier)


def hand_store(env, objects, identifiers):
    pairs = sorted((record_key(i), pickle.dumps(o)) for o, i in zip(objects, identifiers))
    with env.begin(write=True) as txn:
        for key, value in pairs:
            txn.put(key, value)


def hand_get(env, identifiers):
    with env.begin() as txn:
        values = [txn.get(record_key(i)) for i in identifiers]
    return [None if v is None else pickle.loads(v) for v in values]


def best_of(repeat, run):
    # Each run starts from a collected heap, so that a full collection left
    # pending by the previous run is not charged to this one.
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--shards", type=int, default=5)
    args = parser.parse_args()

    objects = small_dicts(args.count)
    identifiers = list(range(args.count))

    with tempfile.TemporaryDirectory() as directory:
        store = tarnu_vec.TarnuVec(f"{directory}/store", num_shards=args.shards, map_size=MAP_SIZE)
        env = lmdb.open(f"{directory}/hand", map_size=MAP_SIZE, max_dbs=1)

        ours_store = best_of(args.repeat, lambda: store.store_data(objects, identifiers))
        hand_store_time = best_of(args.repeat, lambda: hand_store(env, objects, identifiers))
        ours_get = best_of(args.repeat, lambda: store.get_data(identifiers))
        hand_get_time = best_of(args.repeat, lambda: hand_get(env, identifiers))
        assert store.get_data(identifiers) == hand_get(env, identifiers) == objects

    print(f"{args.count} small dicts, {args.shards} shards, best of {args.repeat}")
    for name, ours, hand in (("store_data", ours_store, hand_store_time), ("get_data", ours_get, hand_get_time)):
        print(f"{name:10}  tarnu_vec {ours * 1e3:8.1f} ms   lmdb+pickle {hand * 1e3:8.1f} ms"
              f"   hand/ours {hand / ours:5.2f}")


if __name__ == "__main__":
    main()
