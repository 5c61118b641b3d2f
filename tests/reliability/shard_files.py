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


# Meta pages (pages 0 and 1 of data.mdb), after the 16-byte page header: the page
# size is the free database's first field; the one with the larger txnid is current.
META_PAGE_SIZE_OFFSET = 16 + 24
META_LAST_PAGE_OFFSET = 16 + 120
META_TXNID_OFFSET = 16 + 128


def data_file(base_path, shard):
    return os.path.join(base_path, f"shard_{shard}", "data.mdb")


def read_meta(path):
    """(page size, last used page, txnid) of the current meta page of a data file."""
    with open(path, "rb") as data:
        first = data.read(META_TXNID_OFFSET + 8)
        page_size = struct.unpack_from("<I", first, META_PAGE_SIZE_OFFSET)[0]
        data.seek(page_size)
        second = data.read(META_TXNID_OFFSET + 8)
    metas = [
        (struct.unpack_from("<Q", page, META_TXNID_OFFSET)[0], struct.unpack_from("<Q", page, META_LAST_PAGE_OFFSET)[0])
        for page in (first, second)
    ]
    txnid, last_page = max(metas)
    return page_size, last_page, txnid


def last_page_end(path):
    """The byte at which the data file's last used page ends."""
    page_size, last_page, _ = read_meta(path)
    return (last_page + 1) * page_size


def set_last_page(path, last_page):
    """Writes `last_page` into both meta pages, as a forger would."""
    page_size = read_meta(path)[0]
    with open(path, "r+b") as data:
        for meta in (0, page_size):
            data.seek(meta + META_LAST_PAGE_OFFSET)
            data.write(struct.pack("<Q", last_page))


# Branch and leaf pages (layout: src/store/environment/lmdb_file_layout.h): after the 16-byte
# header, (lower - 16) / 2 node offsets; a node is lo u16, hi u16, flags u16, key
# size u16, the key, then (in a leaf) the data, whose size is lo | hi << 16.
PAGE_FLAGS_OFFSET, PAGE_LOWER_OFFSET, PAGE_HEADER_SIZE, NODE_HEADER_SIZE = 10, 12, 16, 8
P_LEAF, F_BIGDATA = 0x02, 0x01
META_MAIN_ROOT_OFFSET = 16 + 24 + 48 + 40


def page_nodes(data, page, page_size):
    """(byte offset in the file, flags, key) of each node of a branch or leaf page."""
    base = page * page_size
    lower = struct.unpack_from("<H", data, base + PAGE_LOWER_OFFSET)[0]
    for slot in range((lower - PAGE_HEADER_SIZE) // 2):
        node = base + struct.unpack_from("<H", data, base + PAGE_HEADER_SIZE + 2 * slot)[0]
        flags, key_size = struct.unpack_from("<HH", data, node + 4)
        yield node, flags, data[node + NODE_HEADER_SIZE : node + NODE_HEADER_SIZE + key_size]


def leaf_node_of(path, key):
    """The byte offset in the file of the leaf node that holds `key` in the current
    snapshot's main tree, found by walking down from its root."""
    page_size, _, txnid = read_meta(path)
    with open(path, "rb") as file:
        data = file.read()
    page = struct.unpack_from("<Q", data, (txnid % 2) * page_size + META_MAIN_ROOT_OFFSET)[0]
    while not data[page * page_size + PAGE_FLAGS_OFFSET] & P_LEAF:
        # A branch: the last child whose first key is at most `key` (LMDB ignores the first node's key).
        nodes = list(page_nodes(data, page, page_size))
        child = nodes[0][0]
        for node, _, first in nodes[1:]:
            if first <= key:
                child = node
        lo, hi, top = struct.unpack_from("<HHH", data, child)
        page = lo | hi << 16 | top << 32
    [node] = [node for node, _, found in page_nodes(data, page, page_size) if found == key]
    return node


def node_data(path, node):
    """(flags, data size, offset in the file of the data field) of the leaf node at `node`."""
    with open(path, "rb") as file:
        file.seek(node)
        lo, hi, flags, key_size = struct.unpack("<HHHH", file.read(NODE_HEADER_SIZE))
    return flags, lo | hi << 16, node + NODE_HEADER_SIZE + key_size


def set_node_key_size(path, node, size):
    with open(path, "r+b") as file:
        file.seek(node + 6)
        file.write(struct.pack("<H", size))


def set_node_data_size(path, node, size):
    with open(path, "r+b") as file:
        file.seek(node)
        file.write(struct.pack("<HH", size & 0xFFFF, size >> 16))


def set_overflow_page(path, node, page):
    """Points the overflow node at `node` to the run starting at `page`."""
    flags, _, data = node_data(path, node)
    assert flags & F_BIGDATA, "the node's data is on overflow pages"
    with open(path, "r+b") as file:
        file.seek(data)
        file.write(struct.pack("<Q", page))
