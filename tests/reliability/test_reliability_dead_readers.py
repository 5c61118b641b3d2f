"""A reader process killed inside a read transaction leaves its slot in
lock.mdb, and that slot keeps every page its snapshot saw from reuse. Writers
reclaim such slots (at open, and when a write meets a full map) and go on."""

import os
import random
import signal
import struct
import subprocess
import time

import numpy as np

import tarnu_vec
from child_process import start_python

MiB = 1 << 20
RECORDS = 200
VALUE_BYTES = 2000
DIM = 32

# Searches over and over: nearly all its time is inside a read transaction.
READER = """
import sys
import numpy as np
import tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=16 << 20)
query = np.ones(32, dtype=np.float32)
store.search_flat(query, k=5)
print("reading", flush=True)
while True:
    store.search_flat(query, k=5)
"""

# lock.mdb: a 128-byte header, then 64-byte reader slots of (txnid u64, pid u32, ...).
READER_TABLE_OFFSET = 128
READER_SLOT_BYTES = 64
NO_SNAPSHOT = 2**64 - 1


def slots_reading_for(store_path, pid):
    """Reader slots that `pid` holds with a snapshot open."""
    with open(os.path.join(store_path, "shard_0", "lock.mdb"), "rb") as lock_file:
        table = lock_file.read()[READER_TABLE_OFFSET:]
    slots = []
    for offset in range(0, len(table) - READER_SLOT_BYTES + 1, READER_SLOT_BYTES):
        txnid, slot_pid = struct.unpack_from("<QI", table, offset)
        if slot_pid == pid and txnid != NO_SNAPSHOT:
            slots.append(offset)
    return slots


def kill_a_reader_inside_a_read(store_path, rng):
    """Starts readers and kills them until one dies holding a snapshot; returns its pid."""
    for _ in range(50):
        reader = start_python(READER, store_path, stdout=subprocess.PIPE, text=True)
        assert reader.stdout.readline().strip() == "reading"
        time.sleep(rng.uniform(0.0, 0.01))
        reader.send_signal(signal.SIGKILL)
        reader.wait()
        if slots_reading_for(store_path, reader.pid):
            return reader.pid
    raise AssertionError("no kill landed inside a read transaction")


def open_with_vectors(store_path):
    store = tarnu_vec.TarnuVec(store_path, 1, map_size=16 * MiB)
    store.store_flat_vectors(np.ones((4096, DIM), dtype=np.float32), list(range(10_000, 14_096)))
    return store


def test_a_writer_goes_on_after_readers_killed_mid_call(store_path):
    rng = random.Random(7)
    store = open_with_vectors(store_path)
    ids = list(range(RECORDS))
    store.store_data([bytes([0]) * VALUE_BYTES] * RECORDS, ids)
    # Without reclaiming, one dead reader's snapshot fills this map in about 40 rounds.
    for round_number in range(1, 161):
        if round_number % 20 == 1:
            kill_a_reader_inside_a_read(store_path, rng)
        store.store_data([bytes([round_number % 256]) * VALUE_BYTES] * RECORDS, ids)
        store.delete_flat_vectors([10_000 + round_number], DIM)
    assert store.get_data([0, RECORDS - 1]) == [bytes([160]) * VALUE_BYTES] * 2
    assert len(store.search_flat(np.ones(DIM, dtype=np.float32), k=5000)) == 4096 - 160


# Keeps the store open, so that a later open is not the only one (which would
# rebuild the reader table anyway).
HOLDER = """
import sys
import tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=16 << 20)
print("open", flush=True)
sys.stdin.readline()
"""


def test_a_store_opened_after_a_reader_died_reclaims_its_slot(store_path):
    del_me = open_with_vectors(store_path)
    del del_me
    holder = start_python(HOLDER, store_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        dead = kill_a_reader_inside_a_read(store_path, random.Random(3))
        store = tarnu_vec.TarnuVec(store_path, 1, map_size=16 * MiB)
        assert slots_reading_for(store_path, dead) == []
        store.store_data([b"after"], [1])
    finally:
        holder.communicate("", timeout=60)
