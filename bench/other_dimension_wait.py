"""How long one store_flat_vectors call of another dimension waits beside a
stream of calls at the store's dimension.

Four threads keep storing 64 rows each into a store of four shards; once they
run, a fifth thread makes one call of another dimension, which is refused with
ValueError. Printed per run: how long that call took, and how many calls of the
stream began after it and ended before it (the calls let in ahead of it). Each
run gives up waiting after --limit seconds, and stops the stream then. The
stream's own median call is the peer: the ratio is the wait in stream calls.

    .venv/bin/python bench/other_dimension_wait.py [--repeat R] [--dim D] [--limit S]
"""

import argparse
import itertools
import statistics
import tempfile
import threading
import time

import numpy as np

import tarnu_vec

STREAM_THREADS = 4
STREAM_ROWS = 64


def one_run(dim, limit):
    store = tarnu_vec.TarnuVec(tempfile.mkdtemp(), num_shards=4, map_size=1 << 34)
    store.store_flat_vectors(np.ones((1024, dim), dtype=np.float32), range(1024))
    tickets = itertools.count()  # one order for every thread's beginnings and ends
    stop = threading.Event()
    stream_calls = []  # (began, ended, seconds)

    def stream(n):
        rows = np.ones((STREAM_ROWS, dim), dtype=np.float32)
        first = 10**6 * (n + 1)
        while not stop.is_set():
            began, start = next(tickets), time.perf_counter()
            store.store_flat_vectors(rows, range(first, first + STREAM_ROWS))
            stream_calls.append((began, next(tickets), time.perf_counter() - start))
            first += STREAM_ROWS

    other = {}

    def other_dimension():
        other["began"], start = next(tickets), time.perf_counter()
        try:
            store.store_flat_vectors(np.ones((1, dim + 1), dtype=np.float32), [5])
            other["answer"] = "stored"
        except ValueError:
            other["answer"] = "ValueError"
        other["seconds"] = time.perf_counter() - start
        other["ended"] = next(tickets)

    threads = [threading.Thread(target=stream, args=(n,)) for n in range(STREAM_THREADS)]
    for thread in threads:
        thread.start()
    time.sleep(0.5)
    waiting = threading.Thread(target=other_dimension)
    waiting.start()
    waiting.join(limit)
    stop.set()
    for thread in threads + [waiting]:
        thread.join()
    ahead = sum(1 for began, ended, _ in stream_calls if began > other["began"] and ended < other["ended"])
    return other, ahead, statistics.median(seconds for _, _, seconds in stream_calls)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--limit", type=float, default=10.0)
    args = parser.parse_args()
    waits, aheads, stream_medians = [], [], []
    for run in range(args.repeat):
        other, ahead, stream_median = one_run(args.dim, args.limit)
        waits.append(other["seconds"])
        aheads.append(ahead)
        stream_medians.append(stream_median)
        print(f"run {run}: {other['answer']} after {other['seconds'] * 1e3:.1f} ms; "
              f"{ahead} stream calls let in ahead of it; a stream call {stream_median * 1e3:.2f} ms")
    wait, stream_call = statistics.median(waits), statistics.median(stream_medians)
    print(f"median wait {wait * 1e3:.1f} ms (max {max(waits) * 1e3:.1f} ms), "
          f"{wait / stream_call:.1f} stream calls; median calls ahead of it {statistics.median(aheads)}")


if __name__ == "__main__":
    main()
