"""A larger map that cannot be made: the call that asks for it raises OSError,
and the environment keeps the map it had, for every store open on it."""

import subprocess

import numpy as np
import pytest

import tarnu_vec
from child_process import run_python, start_python

MiB = 1 << 20


def uses_its_map(store, first_id):
    """Writes and reads back each kind of data; True when everything is there."""
    store.store_data([b"r" * 5000] * 20, list(range(first_id, first_id + 20)))
    store.store_flat_vectors(np.ones((4, 4), dtype=np.float32), list(range(first_id, first_id + 4)))
    store.batch_index_insert([("term", first_id)])
    return (
        store.get_data([first_id, first_id + 19]) == [b"r" * 5000] * 2
        and first_id in {i for _, i in store.search_flat(np.ones(4, dtype=np.float32), k=1000)}
        and first_id in store.get_ids_from_filter((0, "term")).to_list()
    )


@pytest.mark.parametrize("map_size", [1 << 50, 1 << 62])
def test_a_map_too_large_to_make_beside_an_open_store_is_refused(store_path, map_size):
    first = tarnu_vec.TarnuVec(store_path, 2, map_size=16 * MiB)
    assert uses_its_map(first, 0)
    with pytest.raises(OSError, match="^LMDB: Cannot allocate memory"):
        tarnu_vec.TarnuVec(store_path, 2, map_size=map_size)
    assert uses_its_map(first, 100)
    # A later, possible size still takes effect.
    larger = tarnu_vec.TarnuVec(store_path, 2, map_size=64 * MiB)
    first.store_data([b"x" * (30 * MiB)], [7])
    assert larger.get_data([7]) == [b"x" * (30 * MiB)]


# Opens a store on a small map, limits the address space, and waits while
# another process grows the shard's map far past what the limit allows; then
# every call raises OSError until the limit is lifted, and works after.
UNDER_A_LIMIT = """
import resource, sys
import tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=1 << 20)
store.store_data([b"before"], [1])
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), hard))
print("limited", flush=True)
sys.stdin.readline()
for call in range(3):
    for name, method in [("get_data", lambda: store.get_data([1])), ("store_data", lambda: store.store_data([b"x"], [2])),
                         ("get_data_count", store.get_data_count)]:
        try:
            method()
            print(name, "ok")
        except OSError as error:
            print(name, "OSError", error)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert store.get_data([1, 3]) == [b"before", b"g" * (4 << 20)]
store.store_data([b"after"], [4])
assert store.get_data([4]) == [b"after"]
print("lifted ok")
"""

GROW = """
import sys
import tarnu_vec
tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=8 << 30).store_data([b"g" * (4 << 20)], [3])
"""


def run_while_another_process_grows(script, grower, store_path):
    """Starts `script`, waits for its first line, runs `grower` in another
    process, then lets the script go on; returns the script's later output."""
    child = start_python(script, store_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        child.stdout.readline()
        grown = run_python(grower, store_path)
        assert grown.returncode == 0, grown.stderr
        out, err = child.communicate("go\n", timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, (out, err)
    return out


def test_a_grown_map_that_cannot_be_adopted_under_an_address_space_limit(store_path):
    out = run_while_another_process_grows(UNDER_A_LIMIT, GROW, store_path)
    lines = out.splitlines()
    # Those that needed the grown map raised OSError each time, never a signal.
    assert all(" OSError LMDB: " in line for line in lines if line.startswith("get_data ")), out
    assert lines[-1] == "lifted ok", out


# LMDB makes a map no smaller than the data file's pages, which another process
# may have grown far past the size asked for: the size tried must be that one.
LARGER_BESIDE_GROWN_DATA = """
import resource, sys
import tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=8 << 20)
store.store_data([b"before"], [1])
print("opened", flush=True)
sys.stdin.readline()  # another process has grown the data to 300 MB
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (120 << 20), resource.RLIM_INFINITY))
try:
    tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=16 << 20)
    print("second opened")
except OSError as error:
    print("second refused", error)
try:
    store.get_data([1])
except OSError as error:
    print("first", error)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
store.store_data([b"after"], [2])
print("lifted", store.get_data([1, 2, 1300]) == [b"before", b"after", b"y" * (1 << 20)])
"""

GROW_TO_300_MB = """
import sys
import tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=1 << 30)
for i in range(1001, 1301):
    store.store_data([b"y" * (1 << 20)], [i])
"""


def test_a_larger_map_that_grown_data_makes_too_large_is_refused(store_path):
    out = run_while_another_process_grows(LARGER_BESIDE_GROWN_DATA, GROW_TO_300_MB, store_path)
    assert out.splitlines() == [
        "second refused LMDB: Cannot allocate memory",
        "first LMDB: MDB_MAP_RESIZED: Database contents grew beyond environment mapsize",
        "lifted True",
    ], out
