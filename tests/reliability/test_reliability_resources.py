"""Many thousand calls of each method leave nothing behind: no Python objects,
no native memory, no file descriptors, no LMDB reader slots."""

import gc
import json
import os
import sys
import tracemalloc

import numpy as np
import pytest

import tarnu_vec
from child_process import run_python
from store_model import HAS_FILTER, HAS_INDEX, HAS_VECTORS

SCALE = float(os.environ.get("TARNU_VEC_RESOURCE_SCALE", "1"))
READ_CALLS = int(10_000 * SCALE)
WRITE_CALLS = int(1_500 * SCALE)
WARM_UP_CALLS = 200
NUM_SHARDS = 5
DIM = 8
# Generous bounds: one leaked object per call would exceed them many times over.
TRACED_GROWTH_BYTES = 64 * 1024
ANON_RSS_GROWTH_BYTES = 24 * 1024 * 1024

IDS = list(range(-5, 5))
MISSING = [10**12 + i for i in range(5)]
OBJECTS = [{"n": i, "payload": "x" * 100} for i in IDS]
ROWS = np.arange(len(IDS) * DIM, dtype=np.float32).reshape(len(IDS), DIM) / 16
QUERY = np.linspace(-1, 1, DIM, dtype=np.float32)
ENTRIES = [(f"tag:{i % 3}", i) for i in IDS]
TREE = (2, [(1, "tag:", "tag:~"), (3, [(0, "tag:1"), (4, (0, "tag:2"))])])


def sanitizer_loaded():
    """A sanitizer's allocator keeps freed memory in quarantine: resident size says nothing then."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line or "libtsan" in line for line in maps)


SANITIZED = sanitizer_loaded()


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def anon_rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no RssAnon in /proc/self/status")


def method_loops(store):
    """(name, call, number of calls, objects whose reference counts must not move)."""
    loops = [
        ("store_data", lambda: store.store_data(OBJECTS, IDS), WRITE_CALLS, [OBJECTS, IDS, OBJECTS[0]]),
        ("get_data", lambda: store.get_data(IDS + MISSING), READ_CALLS, [IDS, None]),
        ("delete_data", lambda: store.delete_data(MISSING), WRITE_CALLS, [MISSING]),
        ("get_data_count", store.get_data_count, READ_CALLS, []),
    ]
    if HAS_VECTORS:
        loops += [
            ("store_flat_vectors", lambda: store.store_flat_vectors(ROWS, IDS), WRITE_CALLS // 3, [ROWS, IDS]),
            ("search_flat", lambda: store.search_flat(QUERY, None, 10), READ_CALLS // 5, [QUERY, None]),
            ("delete_flat_vectors", lambda: store.delete_flat_vectors(MISSING, DIM), WRITE_CALLS // 3, [MISSING]),
            ("compact_vectors", lambda: store.compact_vectors(DIM), WRITE_CALLS // 3, []),
        ]
    if HAS_INDEX:
        loops += [
            ("batch_index_insert", lambda: store.batch_index_insert(ENTRIES), WRITE_CALLS, [ENTRIES, ENTRIES[0]]),
            ("batch_index_delete", lambda: store.batch_index_delete(ENTRIES[:2]), WRITE_CALLS, [ENTRIES]),
        ]
    if HAS_FILTER:
        store.batch_index_insert(ENTRIES)
        loops += [("get_ids_from_filter", lambda: store.get_ids_from_filter(TREE).to_list(), READ_CALLS, [TREE])]
        if HAS_VECTORS:
            selected = store.get_ids_from_filter((0, "tag:1"))
            loops += [
                (
                    "search_flat with a filter",
                    lambda: store.search_flat(QUERY, selected, 10),
                    READ_CALLS // 5,
                    [QUERY, selected],
                )
            ]
    return loops


READER_SLOTS = """
import json, os, sys
import lmdb
report = []
for shard in range(int(sys.argv[2])):
    env = lmdb.open(os.path.join(sys.argv[1], f"shard_{shard}"), readonly=True, create=False)
    table = env.readers()
    report.append({"rows": [line.split() for line in table.splitlines()[1:]] if "pid" in table else [],
                   "slots_ever_used": env.info()["num_readers"]})
    env.close()
print(json.dumps(report))
"""


def reader_slots(store_path):
    done = run_python(READER_SLOTS, store_path, NUM_SHARDS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def resource_store(store_path):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, 1 << 30)
    store.store_data(OBJECTS, IDS)
    if HAS_VECTORS:
        store.store_flat_vectors(ROWS, IDS)
    return store


def test_repeated_calls_leave_nothing_behind(resource_store, store_path):
    tracemalloc.start()
    try:
        for name, call, count, watched in method_loops(resource_store):
            for _ in range(WARM_UP_CALLS):
                call()
            gc.collect()
            refcounts = [sys.getrefcount(obj) for obj in watched]
            traced, fds, rss = tracemalloc.get_traced_memory()[0], open_fds(), anon_rss_bytes()
            for _ in range(count):
                call()
            gc.collect()
            after = [sys.getrefcount(obj) for obj in watched]
            # None is shared with the whole interpreter (other threads' frames among
            # them): only a leak of one per call counts there.
            slack = [count // 10 if obj is None else 0 for obj in watched]
            assert all(abs(a - b) <= s for a, b, s in zip(after, refcounts, slack)), (name, after, refcounts)
            assert tracemalloc.get_traced_memory()[0] - traced < TRACED_GROWTH_BYTES, name
            assert open_fds() == fds, name
            assert SANITIZED or anon_rss_bytes() - rss < ANON_RSS_GROWTH_BYTES, name
    finally:
        tracemalloc.stop()

    # Every read transaction gave its slot back; a handful of slots served every call.
    pid = str(os.getpid())
    for shard in reader_slots(store_path):
        assert not [row for row in shard["rows"] if row and row[0] == pid]
        assert shard["slots_ever_used"] <= os.cpu_count() + 2


def test_opening_and_releasing_stores_leaves_nothing_behind(store_path):
    def open_use_release():
        store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, 1 << 30)
        store.store_data(["x"], [1])
        assert store.get_data([1]) == ["x"]
        store.close()
        del store

    for _ in range(20):
        open_use_release()
    gc.collect()
    fds, rss = open_fds(), anon_rss_bytes()
    for _ in range(int(300 * SCALE)):
        open_use_release()
    gc.collect()
    assert open_fds() == fds
    assert SANITIZED or anon_rss_bytes() - rss < ANON_RSS_GROWTH_BYTES
