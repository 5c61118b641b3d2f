"""One shard directory opened by several store objects of one process.

LMDB's locks are POSIX record locks, which closing any descriptor of the lock
file drops for the whole process. The stores of one directory share one
environment, so releasing one of them leaves the others' locks in place.
"""

import gc
import os
import pickle
import shutil
import threading

import lmdb
import numpy as np
import pytest

import tarnu_vec
from child_process import run_python, start_python
from shard_files import shard_entries

NUM_SHARDS = 3
MiB = 1 << 20

LOCK_PROBE = """
import fcntl, os, sys
for path in sys.argv[1:]:
    fd = os.open(os.path.join(path, "lock.mdb"), os.O_RDWR)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0, os.SEEK_SET)
        print("free")
    except OSError:
        print("held")
    finally:
        os.close(fd)
"""


def lock_states(base_path, num_shards=NUM_SHARDS):
    """Whether another process could take byte 0 of each shard's lock file exclusively."""
    probe = run_python(LOCK_PROBE, *[os.path.join(base_path, f"shard_{i}") for i in range(num_shards)])
    assert probe.returncode == 0, probe.stderr
    return probe.stdout.split()


@pytest.fixture
def spellings(tmp_path, monkeypatch):
    """The same base directory under several spellings of its path."""
    base = tmp_path / "db"
    tarnu_vec.TarnuVec(str(base), NUM_SHARDS)
    os.symlink(base, tmp_path / "link")
    monkeypatch.chdir(tmp_path)
    return {
        "same": str(base),
        "relative": "db",
        "trailing slash": str(base) + "/",
        "dotted": str(tmp_path / "." / "db"),
        "symlink": str(tmp_path / "link"),
    }


@pytest.mark.parametrize("spelling", ["same", "relative", "trailing slash", "dotted", "symlink"])
def test_releasing_one_of_two_stores_keeps_the_locks(spellings, spelling):
    first = tarnu_vec.TarnuVec(spellings["same"], NUM_SHARDS)
    second = tarnu_vec.TarnuVec(spellings[spelling], NUM_SHARDS)
    assert lock_states(spellings["same"]) == ["held"] * NUM_SHARDS
    del first
    gc.collect()
    assert lock_states(spellings["same"]) == ["held"] * NUM_SHARDS
    second.store_data(["still open"], [1])
    del second
    gc.collect()
    # With the last store released the environments are closed: the probe itself works.
    assert lock_states(spellings["same"]) == ["free"] * NUM_SHARDS


def test_close_and_reopen_keeps_the_locks(store_path):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS)
    store.close()
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS)  # the first object is released only now
    gc.collect()
    assert lock_states(store_path) == ["held"] * NUM_SHARDS
    store.store_data(["after reopening"], [5])
    assert store.get_data([5]) == ["after reopening"]


def test_writes_through_both_objects_land(store_path):
    first = tarnu_vec.TarnuVec(store_path, NUM_SHARDS)
    second = tarnu_vec.TarnuVec(store_path + "/", NUM_SHARDS)
    first.store_data([f"first {i}" for i in range(20)], list(range(20)))
    second.store_data([f"second {i}" for i in range(20, 40)], list(range(20, 40)))
    first.store_flat_vectors(np.eye(4, dtype=np.float32), [1, 2, 3, 4])
    second.store_flat_vectors(np.eye(4, dtype=np.float32) * 2, [21, 22, 23, 24])
    first.batch_index_insert([("from:first", 1), ("both", 1)])
    second.batch_index_insert([("from:second", 21), ("both", 21)])
    second.delete_data([0])
    for store in (first, second):
        assert store.get_data(list(range(40))) == [None] + [f"first {i}" for i in range(1, 20)] + [
            f"second {i}" for i in range(20, 40)
        ]
        assert sorted(store.get_ids_from_filter((0, "both")).to_list()) == [1, 21]
        assert len(store.search_flat(np.ones(4, dtype=np.float32), k=100)) == 8
    del first
    gc.collect()
    assert second.get_data([1, 21]) == ["first 1", "second 21"]
    del second
    gc.collect()
    records = {key for shard in range(NUM_SHARDS) for key, _ in shard_entries(store_path, shard) if len(key) == 8}
    assert len(records) == 39


def test_a_larger_map_size_of_a_second_store_is_kept(store_path):
    big = b"x" * (3 * MiB)
    small = tarnu_vec.TarnuVec(store_path, 1, map_size=MiB)
    with pytest.raises(OSError, match="^LMDB: MDB_MAP_FULL"):
        small.store_data([big], [1])
    large = tarnu_vec.TarnuVec(store_path, 1, map_size=64 * MiB)
    # The shared environment now has the larger map, whichever store writes.
    small.store_data([big], [1])
    # A smaller map size asked for later does not shrink it.
    smaller = tarnu_vec.TarnuVec(store_path, 1, map_size=MiB)
    smaller.store_data([big], [2])
    del large
    gc.collect()
    small.store_data([big], [3])
    assert small.get_data([1, 2, 3]) == [big] * 3


def test_a_directory_replaced_while_a_store_is_open_is_a_new_directory(store_path):
    old = tarnu_vec.TarnuVec(store_path, 1)
    old.store_data(["in the removed directory"], [1])
    shutil.rmtree(store_path)
    # The new directory may get the removed one's inode: its store must not reuse the old files.
    new = tarnu_vec.TarnuVec(store_path, 1)
    assert new.get_data([1]) == [None]
    new.store_data(["in the new directory"], [2])
    assert old.get_data([1, 2]) == ["in the removed directory", None]
    del old
    gc.collect()
    assert new.get_data([1, 2]) == [None, "in the new directory"]
    assert lock_states(store_path, 1) == ["held"]


OTHER_PROCESS_WRITER = """
import gc, sys
import tarnu_vec

path, num_shards, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for n in range(rounds):
    # Opened and released at every round: each open is where a process that
    # believes itself alone would reset the lock file.
    store = tarnu_vec.TarnuVec(path, num_shards, 1 << 28)
    ids = [10_000_000 + n * 10 + j for j in range(10)]
    store.store_data([("other", i) for i in ids], ids)
    del store
    gc.collect()
print("done", flush=True)
"""


def test_threads_on_two_objects_and_another_process_lose_nothing(store_path):
    rounds = 60
    tarnu_vec.TarnuVec(store_path, NUM_SHARDS)
    stores = [tarnu_vec.TarnuVec(store_path, NUM_SHARDS, 1 << 28) for _ in range(2)]
    other = start_python(OTHER_PROCESS_WRITER, store_path, NUM_SHARDS, rounds, stdout=-1, stderr=-1, text=True)
    failures = []

    def writer(me):
        try:
            store = stores[me % 2]
            for n in range(rounds):
                ids = [me * 100_000 + n * 10 + j for j in range(10)]
                store.store_data([("thread", i) for i in ids], ids)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    def reopener():
        # Third and fourth objects on the directory, made and released over and over.
        try:
            for _ in range(rounds):
                extra = tarnu_vec.TarnuVec(store_path, NUM_SHARDS)
                extra.get_data([1])
                del extra
                gc.collect()
        except BaseException as error:  # noqa: BLE001
            failures.append(error)

    threads = [threading.Thread(target=writer, args=(me,)) for me in range(4)]
    threads.append(threading.Thread(target=reopener))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    out, err = other.communicate(timeout=300)
    assert other.returncode == 0, err
    assert not failures, failures
    del stores
    gc.collect()

    # Every acknowledged record, and nothing else.
    expected = {i: ("thread", i) for me in range(4) for i in range(me * 100_000, me * 100_000 + rounds * 10)}
    expected.update({i: ("other", i) for i in range(10_000_000, 10_000_000 + rounds * 10)})
    found = {}
    for shard in range(NUM_SHARDS):
        path = os.path.join(store_path, f"shard_{shard}")
        env = lmdb.open(path, readonly=True, lock=False, max_dbs=1)
        try:
            entries = env.stat()["entries"]
        finally:
            env.close()
        walked = shard_entries(store_path, shard)
        assert len(walked) == entries, f"shard {shard}: the walk finds {len(walked)} keys of {entries}"
        for key, value in walked:
            found[int.from_bytes(key, "little", signed=True)] = value
    assert {i: pickle.loads(v) for i, v in found.items()} == expected


FORKED_CHILD_ON_THE_SAME_DIRECTORY = """
import gc, multiprocessing, subprocess, sys
import tarnu_vec
from test_reliability_one_directory_twice import lock_states

path = sys.argv[1]


def child(ready, go):
    # The parent's store is open on the same directory: this process needs locks of its own.
    store = tarnu_vec.TarnuVec(path, 3)
    store.store_data(["from the child"], [7])
    ready.set()
    go.wait(60)
    store.store_data(["child, after the parent let go"], [8])


store = tarnu_vec.TarnuVec(path, 3)
store.store_data(["from the parent"], [1])
context = multiprocessing.get_context("fork")
ready, go = context.Event(), context.Event()
process = context.Process(target=child, args=(ready, go))
process.start()
assert ready.wait(60)
assert store.get_data([1, 7]) == ["from the parent", "from the child"]
del store
gc.collect()
print(" ".join(lock_states(path)))
go.set()
process.join(60)
print(process.exitcode)
print(tarnu_vec.TarnuVec(path, 3).get_data([1, 7, 8]))
"""


def test_a_forked_child_opens_the_directory_for_itself(store_path):
    done = run_python(FORKED_CHILD_ON_THE_SAME_DIRECTORY, store_path)
    assert done.returncode == 0, done.stderr
    locks, exitcode, records = done.stdout.strip().splitlines()
    # The parent released its store: the child's own environments hold the locks.
    assert locks.split() == ["held"] * NUM_SHARDS
    assert exitcode == "0"
    assert records == str(["from the parent", "from the child", "child, after the parent let go"])


def test_releasing_a_hard_linked_copy_keeps_the_locks(tmp_path):
    original = str(tmp_path / "db")
    store = tarnu_vec.TarnuVec(original, NUM_SHARDS)
    store.store_data(["in both"], [1])
    copy = str(tmp_path / "copy")
    assert os.system(f"cp -al '{original}' '{copy}'") == 0  # the same lock.mdb and data.mdb
    through_copy = tarnu_vec.TarnuVec(copy, NUM_SHARDS)
    assert through_copy.get_data([1]) == ["in both"]
    del through_copy
    gc.collect()
    assert lock_states(original) == ["held"] * NUM_SHARDS
    store.store_data(["after the copy"], [2])
    assert store.get_data([1, 2]) == ["in both", "after the copy"]


def test_a_data_file_replaced_while_open_is_refused_and_the_open_store_works_on(store_path):
    store = tarnu_vec.TarnuVec(store_path, 1)
    store.store_data(["kept"], [1])
    shard = os.path.join(store_path, "shard_0")
    replacement = tarnu_vec.TarnuVec(store_path + "_other", 1)
    replacement.store_data(["replacement"], [1])
    del replacement
    gc.collect()
    os.rename(os.path.join(store_path + "_other", "shard_0", "data.mdb"), os.path.join(shard, "data.mdb"))
    with pytest.raises(OSError, match="^LMDB: .*shard_0 cannot be opened: its lock.mdb or its data.mdb"):
        tarnu_vec.TarnuVec(store_path, 1)
    # The open store still holds the old file, and its locks.
    assert lock_states(store_path, 1) == ["held"]
    store.store_data(["written after"], [2])
    assert store.get_data([1, 2]) == ["kept", "written after"]


@pytest.mark.parametrize("linked", ["symlink", "hard links"])
def test_two_shards_on_one_environment_are_refused(tmp_path, linked):
    base = tmp_path / "db"
    tarnu_vec.TarnuVec(str(base), 1).store_data(["once"], [2])
    if linked == "symlink":
        os.symlink(base / "shard_0", base / "shard_1")
    else:
        assert os.system(f"cp -al '{base / 'shard_0'}' '{base / 'shard_1'}'") == 0
    with pytest.raises(OSError, match=r"^LMDB: .*shard_1 is the same LMDB environment as .*shard_0: each shard"):
        tarnu_vec.TarnuVec(str(base), 2)
    # Nothing stays open: the shard's locks are free, and it opens on its own.
    assert lock_states(str(base), 1) == ["free"]
    assert tarnu_vec.TarnuVec(str(base), 1).get_data([2]) == ["once"]
