"""Object records: store_data, get_data, delete_data and get_data_count."""

import json
import os
import pickle
import struct
import subprocess
import sys
import types

import lmdb
import pytest

from tarnu_vec import TarnuVec

MIN_ID = -(2**63)
MAX_ID = 2**63 - 1


def record_key(identifier):
    return struct.pack("<q", identifier)


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __eq__(self, other):
        return isinstance(other, Point) and (self.x, self.y) == (other.x, other.y)


class CountsPickling:
    """Counts how often pickle asks it to reduce itself."""

    calls = 0

    def __reduce__(self):
        CountsPickling.calls += 1
        return (int, (0,))


def explode(message):
    raise ValueError(message)


class ExplodesOnLoad:
    def __reduce__(self):
        return (explode, ("boom",))


@pytest.fixture
def base(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def five(base):
    return TarnuVec(base, 5, map_size=1 << 26)


@pytest.mark.parametrize("identifier, shard", [(7, 2), (-7, 2), (0, 0), (MIN_ID, 3), (MAX_ID, 2), (5, 0), (-11, 1)])
def test_routing_by_magnitude(five, base, shard_items, identifier, shard):
    five.store_data(["here"], [identifier])
    holders = [s for s in range(5) if shard_items(base, s)]
    assert holders == [shard]
    assert shard_items(base, shard) == [(record_key(identifier), pickle.dumps("here"))]


def test_keys_and_values_byte_exact(five, base, shard_items):
    objects = [{"a": [1, 2.5, None]}, b"\x00\xff", "t\u00e9xt", Point(1, -2), (1, (2, 3)), 10**30]
    ids = [1, 256, -1, MIN_ID, 12345678901234, -98765]
    five.store_data(objects, ids)
    stored = {}
    for shard in range(5):
        for key, value in shard_items(base, shard):
            stored[key] = (shard, value)
    assert stored == {
        record_key(i): (abs(i) % 5, pickle.dumps(obj)) for obj, i in zip(objects, ids)
    }
    assert record_key(1) == bytes([1, 0, 0, 0, 0, 0, 0, 0])
    assert record_key(256) == bytes([0, 1, 0, 0, 0, 0, 0, 0])
    assert record_key(MIN_ID) == bytes([0, 0, 0, 0, 0, 0, 0, 0x80])
    assert five.get_data(ids) == objects


def test_results_follow_input_order(five):
    five.store_data(["one", "two", "three", "four"], [1, 2, 3, 4])
    assert five.get_data([3, 1, 2]) == ["three", "one", "two"]
    assert five.get_data([4, 9, 4, -4, 1]) == ["four", None, "four", None, "one"]


def test_identifier_and_negation_are_separate_records(five, base, shard_items):
    five.store_data(["five"], [5])
    assert five.get_data([5, -5]) == ["five", None]
    five.store_data(["minus five"], [-5])
    assert five.get_data([5, -5]) == ["five", "minus five"]
    assert [k for k, _ in shard_items(base, 0)] == [record_key(5), record_key(-5)]


def test_same_identifier_twice(five, base, shard_items):
    five.store_data(["first", "second"], [8, 8])
    (stored,) = five.get_data([8])
    assert stored in ("first", "second")
    assert len(shard_items(base, 3)) == 1
    five.store_data([[1, 2]], [9])
    a, b = five.get_data([9, 9])
    assert a == b == [1, 2] and a is not b


def test_storing_again_replaces(five):
    five.store_data(["old"], [3])
    five.store_data(["new"], [3])
    assert five.get_data([3]) == ["new"]
    assert five.get_data_count() == 1


@pytest.mark.parametrize("position", [0, 2, 4])
def test_unpicklable_object_stores_nothing(five, base, shard_items, position):
    objects = ["a", "b", "c", "d", "e"]
    objects[position] = lambda: None
    with pytest.raises((pickle.PicklingError, AttributeError)):
        five.store_data(objects, [0, 1, 2, 3, 4])
    assert all(shard_items(base, s) == [] for s in range(5))
    assert five.get_data_count() == 0


@pytest.mark.parametrize(
    "data, identifiers",
    [([CountsPickling()], []), ([], [1]), ([CountsPickling(), CountsPickling()], [1]), ([CountsPickling()], [1, 2])],
)
def test_length_mismatch_before_any_pickling(five, data, identifiers):
    CountsPickling.calls = 0
    with pytest.raises(ValueError) as raised:
        five.store_data(data, identifiers)
    assert raised.value.args == ("Length mismatch",)
    assert CountsPickling.calls == 0
    assert five.get_data_count() == 0


def test_every_object_is_pickled_once_in_order(five):
    seen = []

    class Recorded:
        def __init__(self, tag):
            self.tag = tag

        def __reduce__(self):
            seen.append(self.tag)
            return (str, (self.tag,))

    five.store_data([Recorded(t) for t in "dcba"], [4, 3, 2, 1])
    assert seen == ["d", "c", "b", "a"]
    assert five.get_data([1, 2, 3, 4]) == ["a", "b", "c", "d"]


class FakePickle(types.ModuleType):
    def __init__(self, **functions):
        super().__init__("pickle")
        self.__dict__.update(functions)


def test_pickle_is_looked_up_at_each_call_and_only_when_needed(five, monkeypatch):
    # Without dumps, an empty store_data still succeeds: it never imports pickle.
    monkeypatch.setitem(sys.modules, "pickle", FakePickle(loads=pickle.loads))
    assert five.store_data([], []) is None
    assert five.delete_data([]) is None
    with pytest.raises(AttributeError):
        five.store_data(["x"], [1])
    # get_data imports it even for no identifiers.
    monkeypatch.setitem(sys.modules, "pickle", FakePickle(dumps=pickle.dumps))
    with pytest.raises(AttributeError):
        five.get_data([])
    monkeypatch.setitem(sys.modules, "pickle", None)
    with pytest.raises(ImportError):
        five.get_data([1])
    assert five.get_data_count() == 0


def test_dumps_and_loads_of_the_current_pickle_module(five, monkeypatch):
    class Marked(bytes):
        pass

    monkeypatch.setattr(pickle, "dumps", lambda obj: Marked(b"D" + obj.encode()))
    five.store_data(["abc"], [1])
    monkeypatch.setattr(pickle, "loads", lambda data: ("loaded", type(data), data))
    assert five.get_data([1, 2]) == [("loaded", bytes, b"Dabc"), None]

    monkeypatch.setattr(pickle, "dumps", lambda obj: "not bytes")
    with pytest.raises(TypeError) as raised:
        five.store_data(["x"], [2])
    assert "'str'" in str(raised.value) and "bytes" in str(raised.value)
    assert five.get_data_count() == 1


def test_loads_failure_ends_the_whole_call(five):
    five.store_data(["a", ExplodesOnLoad(), "c"], [1, 2, 3])
    with pytest.raises(ValueError, match="^boom$"):
        five.get_data([1, 3, 2])
    assert five.get_data([1, 3]) == ["a", "c"]


def test_invalid_pickle_bytes(base):
    TarnuVec(base, 1)  # makes the shard
    env = lmdb.open(f"{base}/shard_0")
    with env.begin(write=True) as txn:
        txn.put(record_key(1), pickle.dumps("fine"))
        txn.put(record_key(2), b"this is no pickle")
    env.close()
    store = TarnuVec(base, 1)
    with pytest.raises(pickle.UnpicklingError):
        store.get_data([1, 2])


def test_delete_data(five, base, shard_items):
    five.store_data(list("abcdef"), [1, 2, 3, 4, 5, 6])
    assert five.delete_data([2, 100, -3, 5, 5]) is None
    assert five.get_data([1, 2, 3, 4, 5, 6]) == ["a", None, "c", "d", None, "f"]
    five.delete_data([-1, 3])
    assert five.get_data([1, 3]) == ["a", None]
    assert five.get_data_count() == 3
    assert shard_items(base, 2) == []


def test_records_survive_reopening(base):
    store = TarnuVec(base, 3)
    store.store_data([{"k": i} for i in range(30)], list(range(-15, 15)))
    del store
    assert TarnuVec(base, 3).get_data(list(range(-15, 15))) == [{"k": i} for i in range(30)]


def test_many_records_across_shards(five):
    ids = [i * 7919 - 500_000 for i in range(3000)]
    objects = [(i, str(i)) for i in ids]
    five.store_data(objects, ids)
    assert five.get_data(ids[::-1]) == objects[::-1]
    assert five.get_data_count() == 3000
    five.delete_data(ids[::2])
    assert five.get_data(ids[:4]) == [None, objects[1], None, objects[3]]
    assert five.get_data_count() == 1500


def test_zero_shards(base, capfd):
    store = TarnuVec(base, 0)
    assert store.store_data([], []) is None
    assert store.delete_data([]) is None
    assert store.get_data([]) == []
    assert store.get_data_count() == 0
    CountsPickling.calls = 0
    calls = [
        lambda: store.get_data([1]),
        lambda: store.delete_data([0]),
        lambda: store.store_data([CountsPickling()], [1]),
    ]
    for call in calls:
        try:
            call()
        except Exception:
            pytest.fail("the fault must not be an Exception")
        except BaseException as fault:
            assert "remainder" in fault.args[0] and "zero" in fault.args[0]
        else:
            pytest.fail("no fault")
    assert CountsPickling.calls == 0
    report = capfd.readouterr().err
    assert report.count("remainder") == 3
    assert "thread" in report
    # The store answers normally after a fault.
    assert store.get_data([]) == []
    assert not os.path.exists(base)


def test_zero_shards_import_comes_before_routing_only_for_store_data(base, monkeypatch):
    store = TarnuVec(base, 0)
    monkeypatch.setitem(sys.modules, "pickle", None)
    with pytest.raises(ImportError):
        store.store_data(["x"], [1])
    with pytest.raises(BaseException, match="remainder") as raised:
        store.get_data([1])
    assert not isinstance(raised.value, Exception)


def test_get_data_count_counts_every_key_kind(base):
    TarnuVec(base, 1)
    env = lmdb.open(f"{base}/shard_0")
    with env.begin(write=True) as txn:
        txn.put(b"p\x00\x00\x00\x00", b"\x01" * 8 * 3)  # one vector page
        txn.put(b"color|" + record_key(1), b"")  # two index entries
        txn.put(b"color|" + record_key(2), b"")
    env.close()
    store = TarnuVec(base, 1)
    store.store_data(["a", "b", "c"], [1, 2, 3])
    assert store.get_data_count() == 6
    # Records are the only keys of 8 bytes: other kinds are never read as records.
    assert store.get_data([1, 2, 3]) == ["a", "b", "c"]
    store.delete_data([1, 2, 3])
    assert store.get_data_count() == 3


# --- storage failures -------------------------------------------------------

MAP_FULL = "LMDB: MDB_MAP_FULL: Environment mapsize limit reached"
SMALL_MAP = 1 << 20
BIG = b"x" * 400_000


def grow_shard_elsewhere(base, shard):
    """Another process writes more into the shard than the store's map can hold."""
    script = (
        "import lmdb, sys\n"
        "env = lmdb.open(sys.argv[1], map_size=1 << 24)\n"
        "with env.begin(write=True) as txn:\n"
        "    txn.put(b'grown elsewhere', b'x' * 3_000_000)\n"
    )
    subprocess.run([sys.executable, "-c", script, f"{base}/shard_{shard}"], check=True, timeout=60)


def test_full_map_fails_only_that_shard(base, shard_items):
    store = TarnuVec(base, 5, map_size=SMALL_MAP)
    store.store_data([f"first {i}" for i in range(10)], list(range(10)))
    shard_2_before = shard_items(base, 2)
    # A call on shard 2 alone, which runs on this thread, fails the same way.
    with pytest.raises(OSError) as raised:
        store.store_data([BIG, BIG, BIG], [12, 17, 22])
    assert type(raised.value) is OSError and raised.value.args == (MAP_FULL,)
    assert shard_items(base, 2) == shard_2_before
    # Shard 2 gets more than its map holds; the others get small records.
    ids = [10, 11, 12, 13, 14, 17, 22]
    objects = ["ten", "eleven", BIG, "thirteen", "fourteen", BIG, BIG]
    with pytest.raises(OSError) as raised:
        store.store_data(objects, ids)
    assert type(raised.value) is OSError and raised.value.args == (MAP_FULL,)
    assert shard_items(base, 2) == shard_2_before
    del store

    reopened = TarnuVec(base, 5, map_size=1 << 26)
    assert reopened.get_data(list(range(10))) == [f"first {i}" for i in range(10)]
    assert reopened.get_data(ids) == ["ten", "eleven", None, "thirteen", "fourteen", None, None]
    assert reopened.get_data_count() == 14
    # With room, the same call goes through.
    reopened.store_data(objects, ids)
    assert reopened.get_data(ids) == objects


@pytest.mark.parametrize("full_shard, resized_shard", [(1, 3), (3, 1)])
def test_a_full_shard_fails_while_a_resized_shard_adopts_its_map(base, full_shard, resized_shard):
    store = TarnuVec(base, 5, map_size=SMALL_MAP)
    grow_shard_elsewhere(base, resized_shard)
    ids = [0, full_shard, full_shard + 5, full_shard + 10, resized_shard, 4]
    objects = ["zero", BIG, BIG, BIG, "resized", "four"]
    with pytest.raises(OSError) as raised:
        store.store_data(objects, ids)
    assert raised.value.args == (MAP_FULL,)
    assert store.get_data(ids) == ["zero", None, None, None, "resized", "four"]
    del store
    reopened = TarnuVec(base, 5, map_size=1 << 26)
    assert reopened.get_data(ids) == ["zero", None, None, None, "resized", "four"]


def test_writes_go_on_after_another_process_grew_a_map(base):
    store = TarnuVec(base, 5, map_size=SMALL_MAP)
    store.store_data(list("abcde"), [0, 1, 2, 3, 4])
    grow_shard_elsewhere(base, 2)
    store.delete_data([0, 1, 2, 3, 4])
    # Shard 2's map is now the other process's: more than SMALL_MAP fits.
    store.store_data(["new"] * 5 + [BIG] * 3, [5, 6, 7, 8, 9, 12, 17, 22])
    assert store.get_data([0, 2, 5, 7, 12, 22]) == [None, None, "new", "new", BIG, BIG]
    del store
    reopened = TarnuVec(base, 5, map_size=SMALL_MAP)
    assert reopened.get_data([2, 7, 17]) == [None, "new", BIG]


# get_data frees each value's bytes once it has been loaded, so its peak is
# about the values' size (the values shrink as the objects grow), not the
# values and the objects in full. Measured in fresh processes: the store is
# written by one, read by another whose peak starts near its import.

PEAK_WRITE_SCRIPT = """
import sys, numpy as np
from tarnu_vec import TarnuVec
base, count = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(5)
for start in range(0, count, 8):
    values = [rng.bytes(int(rng.integers(3 << 19, 5 << 19))) for _ in range(start, min(count, start + 8))]
    TarnuVec(base, 5, map_size=1 << 30).store_data(values, list(range(start, start + len(values))))
"""

PEAK_READ_SCRIPT = """
import json, pickle, resource, sys
from tarnu_vec import TarnuVec
base, count = sys.argv[1], int(sys.argv[2])
store = TarnuVec(base, 5, map_size=1 << 30)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
objects = store.get_data(list(range(count)))
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
mapped = 0  # the store's memory map, touched by the reads: counted in RSS too
with open("/proc/self/smaps") as smaps:
    in_map = False
    for line in smaps:
        fields = line.split()
        if "-" in fields[0] and len(fields[0]) > 8 and ":" not in fields[0]:
            in_map = fields[-1].endswith("data.mdb")
        elif in_map and fields[0] == "Rss:":
            mapped += int(fields[1])
print(json.dumps({"growth": (after - before) * 1024, "mapped": mapped * 1024,
                  "values": sum(len(pickle.dumps(o)) for o in objects),
                  "loaded": sum(isinstance(o, bytes) for o in objects)}))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/smaps")
def test_get_data_peak_memory_is_about_the_values(base):
    count = 48  # about 96 MiB of values
    command = [sys.executable, "-c"]
    subprocess.run(command + [PEAK_WRITE_SCRIPT, base, str(count)], check=True)
    done = subprocess.run(command + [PEAK_READ_SCRIPT, base, str(count)], check=True, capture_output=True, text=True)
    peak = json.loads(done.stdout)
    assert peak["loaded"] == count
    # Holding every value until the end would add the values' size once more.
    assert peak["growth"] - peak["mapped"] < 1.4 * peak["values"], peak
