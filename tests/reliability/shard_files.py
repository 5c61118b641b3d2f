"""Reads shard files byte by byte with the `lmdb` package, independently of the module.

Open these only while no store object of this process has the shards open:
LMDB does not allow one process to open an environment twice.
"""

import os
import struct
from collections import Counter

import lmdb

RECORD_KEY_LEN = 8
PAGE_KEY_LEN = 5


def shard_entries(base_path, shard):
    """All (key, value) pairs of one shard, in key order."""
    env = lmdb.open(
        os.path.join(base_path, f"shard_{shard}"), readonly=True, lock=False, subdir=True, max_dbs=1, create=False
    )
    try:
        with env.begin() as txn:
            return [(bytes(key), bytes(value)) for key, value in txn.cursor()]
    finally:
        env.close()


class ShardContents:
    """The three kinds of entries of every shard, decoded."""

    def __init__(self, base_path, num_shards, dim=None):
        self.records = {}  # id -> pickle bytes
        self.record_shards = {}  # id -> shard
        self.pages = []  # (shard, page number, value)
        self.index_keys = set()
        self.entry_count = 0
        for shard in range(num_shards):
            for key, value in shard_entries(base_path, shard):
                self.entry_count += 1
                if len(key) == RECORD_KEY_LEN:
                    ident = struct.unpack("<q", key)[0]
                    self.records[ident] = value
                    self.record_shards[ident] = shard
                elif len(key) == PAGE_KEY_LEN and key[:1] == b"p":
                    self.pages.append((shard, struct.unpack(">I", key[1:])[0], value))
                else:
                    self.index_keys.add(key)
        self.dim = dim

    def vector_records(self, dim):
        """Counter of (id, vector bytes) over every whole record of every page."""
        record_len = 8 + 4 * dim
        found = Counter()
        for _, _, value in self.pages:
            for offset in range(0, len(value) - record_len + 1, record_len):
                ident = struct.unpack_from("<q", value, offset)[0]
                found[(ident, value[offset + 8 : offset + record_len])] += 1
        return found
