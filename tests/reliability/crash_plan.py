"""The calls of the crash test's writer, numbered: call n is fixed by n alone.

Every record a call writes carries the call's number, so after a kill each
shard can be checked for holding all of an interrupted call or none of it.
"""

import hashlib
import os
import random
import sys

import numpy as np

from store_model import HAS_INDEX, HAS_VECTORS

NUM_SHARDS = 5
ID_POOL = 3000
IDS_PER_CALL = {"store": 120, "delete": 120, "vectors": 30, "vector_delete": 120, "compact": 0, "index": 20,
                "index_delete": 0}
DIM = 4


def shard_for_id(ident):
    return abs(ident) % NUM_SHARDS


def shard_for_term(term):
    return int.from_bytes(hashlib.md5(term.encode("utf-8")).digest(), "big") % NUM_SHARDS


def call_kind(n):
    kinds = ["store", "store", "delete"]
    kinds += ["vectors", "vectors", "vector_delete", "compact"] if HAS_VECTORS else []
    kinds += ["index", "index_delete"] if HAS_INDEX else []
    return kinds[n % len(kinds)]


def call_ids(n):
    rng = random.Random(n)
    return [rng.randrange(-ID_POOL, ID_POOL) for _ in range(IDS_PER_CALL[call_kind(n)])]


def call_object(n, ident):
    return (n, ident, "x" * (ident % 50))


def call_entries(n):
    """The entries an index call inserts; an index_delete call removes half of those of the call before it."""
    if call_kind(n) == "index_delete":
        return call_entries(n - 1)[::2]
    return [(f"c{n}:{ident % 7}", ident) for ident in call_ids(n)]


def make_call(store, n):
    kind, ids = call_kind(n), call_ids(n)
    if kind == "store":
        store.store_data([call_object(n, i) for i in ids], ids)
    elif kind == "delete":
        store.delete_data(ids)
    elif kind == "vectors":
        store.store_flat_vectors(np.full((len(ids), DIM), n, dtype=np.float32), ids)
    elif kind == "vector_delete":
        store.delete_flat_vectors(ids, DIM)
    elif kind == "compact":
        store.compact_vectors(DIM)
    elif kind == "index":
        store.batch_index_insert(call_entries(n))
    else:
        store.batch_index_delete(call_entries(n))


def writer_main():
    """Writes calls start, start+1, ... forever; reports each one that returned."""
    import tarnu_vec

    path, ack_path, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
    store = tarnu_vec.TarnuVec(path, NUM_SHARDS, 1 << 30)
    ack = os.open(ack_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    n = start
    while True:
        make_call(store, n)
        os.write(ack, f"{n}\n".encode())  # in the page cache at once: survives the kill
        n += 1
