"""Several processes on one store, and stores used in forked children."""

import json
import os
import subprocess

import pytest

import tarnu_vec
from child_process import run_python, start_python
from store_model import HAS_FILTER, HAS_VECTORS

JOIN_TIMEOUT_SECONDS = 180

WRITER = """
import json, sys
import numpy as np
import tarnu_vec
from store_model import HAS_FILTER, HAS_VECTORS

path, me, other, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
store = tarnu_vec.TarnuVec(path, 5, 1 << 30)
mine = lambda n: [me * 100_000 + n * 10 + j for j in range(10)]
theirs_seen = 0
for n in range(rounds):
    ids = mine(n)
    store.store_data([(me, n, i) for i in ids], ids)
    assert store.get_data(ids) == [(me, n, i) for i in ids]
    if n % 3 == 2:
        store.delete_data(ids[:5])
        assert store.get_data(ids[:5]) == [None] * 5
    if HAS_VECTORS:
        store.store_flat_vectors(np.full((10, 4), me, dtype=np.float32), ids)
    if HAS_FILTER:
        store.batch_index_insert([(f"p{me}", i) for i in ids])
        assert len(store.get_ids_from_filter((0, f"p{me}"))) == 10 * (n + 1)
    # The other process's records: absent, or exactly as it wrote them.
    for n_other in range(0, rounds, 7):
        for i, got in zip([other * 100_000 + n_other * 10 + j for j in range(10)],
                          store.get_data([other * 100_000 + n_other * 10 + j for j in range(10)])):
            assert got is None or got == (other, n_other, i)
            theirs_seen += got is not None
print(json.dumps({"theirs_seen": theirs_seen, "count": store.get_data_count()}))
"""


def test_two_processes_write_and_read_one_store_at_once(store_path):
    tarnu_vec.TarnuVec(store_path, 5)  # create the shards before both start
    rounds = 200
    children = [start_python(WRITER, store_path, me, 1 - me, rounds, stdout=-1, stderr=-1, text=True) for me in (0, 1)]
    outputs = []
    for child in children:
        out, err = child.communicate(timeout=JOIN_TIMEOUT_SECONDS)
        assert child.returncode == 0, err
        outputs.append(json.loads(out))

    store = tarnu_vec.TarnuVec(store_path, 5, 1 << 30)
    for me in (0, 1):
        for n in range(rounds):
            ids = [me * 100_000 + n * 10 + j for j in range(10)]
            kept = [None] * 5 + [(me, n, i) for i in ids[5:]] if n % 3 == 2 else [(me, n, i) for i in ids]
            assert store.get_data(ids) == kept
        if HAS_FILTER:
            assert len(store.get_ids_from_filter((0, f"p{me}"))) == 10 * rounds
    if HAS_VECTORS:
        import numpy as np

        hits = store.search_flat(np.ones(4, dtype=np.float32), k=10 * rounds)
        assert sorted(score for score, _ in hits) == [4.0] * (10 * rounds)


FORKED_CHILD = """
import json, multiprocessing, os, sys
import numpy as np
import tarnu_vec
from store_model import HAS_FILTER, HAS_VECTORS

parent_path, child_path, start_pool_first = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
if start_pool_first:
    parent = tarnu_vec.TarnuVec(parent_path, 5)
    parent.store_data(list(range(50)), list(range(50)))  # a loop of five shards: the pool is running
    assert parent.get_data([7]) == [7]


def use_own_store(path, results):
    store = tarnu_vec.TarnuVec(path, 5)
    ids = list(range(-100, 100))
    store.store_data([i * 2 for i in ids], ids)
    assert store.get_data(ids) == [i * 2 for i in ids]
    store.delete_data(ids[:10])
    assert store.get_data(ids[:10]) == [None] * 10
    if HAS_VECTORS:
        store.store_flat_vectors(np.arange(len(ids) * 3, dtype=np.float32).reshape(-1, 3), ids)
        assert len(store.search_flat(np.ones(3, dtype=np.float32), k=1000)) == len(ids)
        store.delete_flat_vectors(ids[:10], 3)
        assert store.compact_vectors(3) == 10
    if HAS_FILTER:
        store.batch_index_insert([("even" if i % 2 == 0 else "odd", i) for i in ids])
        assert len(store.get_ids_from_filter((3, [(0, "even"), (0, "odd")]))) == len(ids)
    results.put({"count": store.get_data_count(), "threads": len(os.listdir("/proc/self/task"))})


context = multiprocessing.get_context("fork")
results = context.Queue()
child = context.Process(target=use_own_store, args=(child_path, results))
child.start()
child.join(60)
if child.is_alive():
    child.kill()
    child.join()
    print(json.dumps({"hung": True}))
else:
    print(json.dumps({"hung": False, "exitcode": child.exitcode, "result": results.get(timeout=10)}))
"""


@pytest.mark.parametrize("start_pool_first", [True, False], ids=["pool-started", "pool-not-started"])
def test_forked_child_opens_and_uses_its_own_store(tmp_path, start_pool_first):
    done = run_python(FORKED_CHILD, tmp_path / "parent", tmp_path / "child", int(start_pool_first),
                      timeout=JOIN_TIMEOUT_SECONDS)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert not report["hung"]
    assert report["exitcode"] == 0, done.stderr
    assert report["result"]["count"] >= 190
    if start_pool_first:
        # The parent's pool did not survive the fork: every loop ran on the child's one thread.
        assert report["result"]["threads"] == 1


# An lmdb package peer on the store's shard: it makes the shard, with its own
# reader table (126 slots by default), stores a record, then answers each
# identifier on its standard input by reading that record and storing what it
# read under the identifier + 1000, and prints the lock file's size each time.
PEER = """
import os, pickle, struct, sys
import lmdb
shard = sys.argv[1]
lock_file = os.path.join(shard, "lock.mdb")
env = lmdb.open(shard)
with env.begin(write=True) as txn:
    txn.put(struct.pack("<q", 1), pickle.dumps("from the peer"))
print(os.path.getsize(lock_file), flush=True)
for line in sys.stdin:
    ident = int(line)
    with env.begin(write=True) as txn:
        seen = pickle.loads(txn.get(struct.pack("<q", ident)))
        txn.put(struct.pack("<q", ident + 1000), pickle.dumps(("peer saw", seen)))
    print(os.path.getsize(lock_file), flush=True)
"""

LATER_OPENER = """
import sys
import tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 24)
print(store.get_data([1, 1002]))
store.store_data(["from a later opener"], [3])
"""


def test_a_peer_that_opened_the_shard_first_keeps_its_lock_file_and_shares_the_data(store_path):
    os.mkdir(store_path)
    shard = os.path.join(store_path, "shard_0")
    lock_file = os.path.join(shard, "lock.mdb")
    peer = start_python(PEER, shard, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        peer_lock_size = int(peer.stdout.readline())
        assert peer_lock_size == 128 + 126 * 64  # LMDB's header and 126 reader slots

        def ask_peer(ident):
            peer.stdin.write(f"{ident}\n")
            peer.stdin.flush()
            return int(peer.stdout.readline())

        store = tarnu_vec.TarnuVec(store_path, 1, 1 << 24)
        assert os.path.getsize(lock_file) == peer_lock_size
        assert store.get_data([1]) == ["from the peer"]
        store.store_data(["from the store"], [2])
        assert ask_peer(2) == peer_lock_size
        assert store.get_data([1002]) == [("peer saw", "from the store")]
        # A later opener counts the peer's reader slots too, and shares the data.
        later = run_python(LATER_OPENER, store_path)
        assert later.returncode == 0, later.stderr
        assert later.stdout.strip() == repr(["from the peer", ("peer saw", "from the store")])
        assert ask_peer(3) == peer_lock_size
        assert store.get_data([1003]) == [("peer saw", "from a later opener")]
        assert os.path.getsize(lock_file) == peer_lock_size
    finally:
        peer.stdin.close()
        assert peer.wait(timeout=120) == 0
    assert os.path.getsize(lock_file) == peer_lock_size
