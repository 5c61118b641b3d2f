"""Reading and writing shard files directly with the `lmdb` package, as an
independent check of the stored bytes."""
import os
import struct

import lmdb
import numpy as np
import pytest

import tarnu_vec

TOMBSTONE = -(2**63)
TOMBSTONE_BYTES = b"\x00" * 7 + b"\x80"
MAP_SIZE = 1 << 30


def shard_path(base, shard):
    return os.path.join(str(base), f"shard_{shard}")


def page_key(number):
    return b"p" + struct.pack(">I", number)


def record_key(identifier):
    return struct.pack("<q", identifier)


def shard_items(base, shard):
    """Every (key, value) of a shard's main database, in key order."""
    env = lmdb.open(shard_path(base, shard), readonly=True, lock=False, max_dbs=1, map_size=MAP_SIZE)
    try:
        with env.begin() as txn:
            return [(bytes(k), bytes(v)) for k, v in txn.cursor()]
    finally:
        env.close()


def shard_pages(base, shard):
    """{page number: page bytes} of a shard."""
    return {
        struct.unpack(">I", k[1:])[0]: v
        for k, v in shard_items(base, shard)
        if len(k) == 5 and k[:1] == b"p"
    }


def write_items(base, shard, items):
    """Puts raw (key, value) pairs into a shard; use it while no store has the shard open."""
    os.makedirs(shard_path(base, shard), exist_ok=True)
    env = lmdb.open(shard_path(base, shard), max_dbs=1, map_size=MAP_SIZE)
    try:
        with env.begin(write=True) as txn:
            for key, value in items:
                txn.put(key, value)
    finally:
        env.close()


def record_bytes(identifier, vector):
    return struct.pack("<q", identifier) + np.ascontiguousarray(vector, dtype="<f4").tobytes()


def page_records(page, dim):
    """[(id, vector bytes)] of a page read at dimension dim."""
    record_len = 8 + 4 * dim
    return [
        (struct.unpack_from("<q", page, o)[0], page[o + 8 : o + record_len])
        for o in range(0, len(page) - record_len + 1, record_len)
    ]


def sequential_scores(matrix, query):
    """Each row's dot product with the query, summed in order in float32 from -0.0."""
    matrix = np.asarray(matrix, dtype=np.float32)
    query = np.asarray(query, dtype=np.float32)
    acc = np.full(matrix.shape[0], -0.0, dtype=np.float32)
    with np.errstate(all="ignore"):
        for j in range(matrix.shape[1]):
            acc = acc + matrix[:, j] * query[j]
    return acc


def open_store(path, num_shards=1):
    return tarnu_vec.TarnuVec(str(path), num_shards=num_shards, map_size=MAP_SIZE)


def raises_fault(call):
    """Runs call, which must raise the fault exception (a BaseException that is no Exception)."""
    with pytest.raises(BaseException) as caught:
        call()
    assert not isinstance(caught.value, Exception)
    return caught.value


def f32(values):
    return np.asarray(values, dtype=np.float32)
