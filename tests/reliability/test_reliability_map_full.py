"""Writes into a map that is too small: the call that does not fit raises OSError,
the shards that fitted keep their part, and nothing acknowledged is lost. A map
that another process grew is adopted."""

import gc
import hashlib
import os
import random
import shutil

import numpy as np
import pytest

import tarnu_vec
from child_process import run_python
from shard_files import shard_entries
from store_model import HAS_FILTER, HAS_INDEX, HAS_VECTORS

NUM_SHARDS = 5
SMALL_MAP = 256 * 1024
LARGE_MAP = 1 << 30
DIM = 16


def shard_of(ident):
    return abs(ident) % NUM_SHARDS


def shard_of_term(term):
    return int.from_bytes(hashlib.md5(term.encode("utf-8")).digest(), "big") % NUM_SHARDS


def fill_until_full(store, write, max_calls=2000):
    """Calls write(n) until it raises; returns (acknowledged calls, failing call, the error)."""
    acknowledged = []
    for n in range(max_calls):
        try:
            write(n)
        except OSError as error:
            return acknowledged, n, error
        acknowledged.append(n)
    pytest.fail("the small map never filled")


def ids_of_call(n):
    return [n * 40 + j for j in range(40)]


def assert_map_full(error):
    assert str(error).startswith("LMDB: MDB_MAP_FULL"), str(error)


def test_objects_that_do_not_fit_raise_and_lose_nothing_acknowledged(store_path):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, SMALL_MAP)
    payload = "v" * 900
    acknowledged, failing, error = fill_until_full(
        store, lambda n: store.store_data([(n, i, payload) for i in ids_of_call(n)], ids_of_call(n))
    )
    assert_map_full(error)
    assert acknowledged, "not even one call fitted"

    # Reads still work on the full map, and later writes fail the same way or fit.
    for n in acknowledged:
        assert store.get_data(ids_of_call(n)) == [(n, i, payload) for i in ids_of_call(n)]
    for _ in range(3):
        try:
            store.store_data([payload] * 40, ids_of_call(10_000))
        except OSError as later:
            assert_map_full(later)
    store.delete_data([10_000 * 40 + j for j in range(40)])
    del store
    gc.collect()

    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, LARGE_MAP)
    for n in acknowledged:
        assert store.get_data(ids_of_call(n)) == [(n, i, payload) for i in ids_of_call(n)]
    # The failing call: per shard, all of its records or none of them.
    got = dict(zip(ids_of_call(failing), store.get_data(ids_of_call(failing))))
    for shard in range(NUM_SHARDS):
        present = {got[i] is not None for i in ids_of_call(failing) if shard_of(i) == shard}
        assert len(present) <= 1, f"shard {shard} holds part of the failing call"
    assert any(v is None for v in got.values()), "the call that raised was stored whole"
    # With room again, writes fit.
    store.store_data([payload] * 40, ids_of_call(failing))
    assert store.get_data(ids_of_call(failing)) == [payload] * 40


@pytest.mark.skipif(not HAS_VECTORS, reason="vectors not built yet")
def test_vectors_that_do_not_fit_raise_and_lose_nothing_acknowledged(store_path):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, SMALL_MAP)
    rows = lambda n: np.full((40, DIM), n, dtype=np.float32)  # noqa: E731
    acknowledged, failing, error = fill_until_full(store, lambda n: store.store_flat_vectors(rows(n), ids_of_call(n)))
    assert_map_full(error)
    del store
    gc.collect()

    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, LARGE_MAP)
    hits = store.search_flat(np.ones(DIM, dtype=np.float32), k=10**6)
    found = {(ident, int(score) // DIM) for score, ident in hits}
    assert len(found) == len(hits)
    for n in acknowledged:
        assert {(i, n) for i in ids_of_call(n)} <= found
    for shard in range(NUM_SHARDS):
        present = {(i, failing) in found for i in ids_of_call(failing) if shard_of(i) == shard}
        assert len(present) <= 1, f"shard {shard} holds part of the failing call"
    assert len(hits) < 40 * (len(acknowledged) + 1)
    # A compaction on the grown map leaves every record in place (none deleted).
    assert store.compact_vectors(DIM) == 0


@pytest.mark.skipif(not HAS_INDEX, reason="index not built yet")
def test_index_entries_that_do_not_fit_raise_and_lose_nothing_acknowledged(store_path):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, SMALL_MAP)
    rng = random.Random(3)
    terms = [f"term:{rng.random()}" * 10 for _ in range(200)]
    entries = lambda n: [(terms[(n + j) % len(terms)], n * 40 + j) for j in range(40)]  # noqa: E731
    acknowledged, failing, error = fill_until_full(store, lambda n: store.batch_index_insert(entries(n)))
    assert_map_full(error)
    del store
    gc.collect()

    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, LARGE_MAP)
    if HAS_FILTER:
        def stored(entry):
            return entry[1] in store.get_ids_from_filter((0, entry[0])).to_list()

        for n in acknowledged:
            assert all(stored(entry) for entry in entries(n)), f"call {n} lost entries"
        # The failing call: per shard (the term's), all of its entries or none of them.
        by_shard = {}
        for entry in entries(failing):
            by_shard.setdefault(shard_of_term(entry[0]), set()).add(stored(entry))
        assert all(len(present) == 1 for present in by_shard.values()), by_shard
        assert not all(present == {True} for present in by_shard.values()), "the call that raised was stored whole"


# --- every writer on a map with no room left --------------------------------

FULL_MAP = 2 << 20
FILLED_RECORDS = range(200)
FILLED_VECTORS = 1024
FILLED_TERMS = [f"term:{i:05d}:" + "t" * 30 for i in range(1500)]


def fill_to_the_brim(store):
    """Stores ever smaller records until not even 64 bytes fit."""
    ident = 1_000_000
    for size in (1 << 18, 1 << 16, 1 << 14, 1 << 12, 1 << 10, 256, 64):
        while True:
            try:
                store.store_data([b"f" * size], [ident])
            except OSError as error:
                assert_map_full(error)
                break
            ident += 1


@pytest.fixture(scope="module")
def full_shard(tmp_path_factory):
    """A one-shard store with records, vectors (some deleted) and index entries, and no room left."""
    path = str(tmp_path_factory.mktemp("full") / "db")
    store = tarnu_vec.TarnuVec(path, 1, FULL_MAP)
    store.store_data([b"r" * 1500] * len(FILLED_RECORDS), list(FILLED_RECORDS))
    store.store_flat_vectors(np.ones((FILLED_VECTORS, DIM), dtype=np.float32), list(range(FILLED_VECTORS)))
    store.delete_flat_vectors(list(range(0, FILLED_VECTORS, 7)), DIM)
    store.batch_index_insert([(term, i) for i, term in enumerate(FILLED_TERMS)])
    fill_to_the_brim(store)
    del store
    gc.collect()
    return path, shard_entries(path, 0)


FULL_MAP_WRITERS = {
    "store_data": lambda s: s.store_data([b"n" * 200_000], [5_000_000]),
    "delete_data": lambda s: s.delete_data(list(FILLED_RECORDS)),
    "store_flat_vectors": lambda s: s.store_flat_vectors(
        np.ones((2000, DIM), dtype=np.float32), list(range(2_000_000, 2_002_000))
    ),
    "delete_flat_vectors": lambda s: s.delete_flat_vectors(list(range(1, FILLED_VECTORS, 3)), DIM),
    "compact_vectors": lambda s: s.compact_vectors(DIM),
    "batch_index_insert": lambda s: s.batch_index_insert([(f"new:{i}" + "n" * 30, i) for i in range(3000)]),
    "batch_index_delete": lambda s: s.batch_index_delete([(term, i) for i, term in enumerate(FILLED_TERMS)]),
}


@pytest.mark.parametrize("writer", FULL_MAP_WRITERS)
def test_every_writer_on_a_full_map_raises_and_changes_nothing(full_shard, tmp_path, writer):
    template, before = full_shard
    path = str(tmp_path / "db")
    os.makedirs(f"{path}/shard_0")
    shutil.copy(f"{template}/shard_0/data.mdb", f"{path}/shard_0/data.mdb")
    store = tarnu_vec.TarnuVec(path, 1, FULL_MAP)
    with pytest.raises(OSError) as raised:
        FULL_MAP_WRITERS[writer](store)
    assert type(raised.value) is OSError
    assert_map_full(raised.value)
    # The store stays usable for reads.
    assert store.get_data([0]) == [b"r" * 1500]
    del store
    gc.collect()
    assert shard_entries(path, 0) == before


# --- a map grown by another process ----------------------------------------

GROWN_SHARDS = 2
SMALL_GROWN_MAP = 1 << 20

GROW_ELSEWHERE = """
import sys
import numpy as np
import tarnu_vec

store = tarnu_vec.TarnuVec(sys.argv[1], 2, 1 << 26)
ids = list(range(100, 140))
store.store_data([b"g" * 100_000] * len(ids), ids)  # 4 MB, far past the other store's map
store.store_flat_vectors(np.full((40, 16), 2.0, dtype=np.float32), ids)
store.batch_index_insert([("grown", i) for i in ids])
"""

AFTER_GROWTH = {
    "get_data": lambda s: s.get_data([100, 139]) == [b"g" * 100_000] * 2,
    "get_data_count": lambda s: s.get_data_count() > 80,
    "store_data": lambda s: s.store_data([b"a" * 300_000] * 4, [200, 201, 202, 203]) is None,
    "delete_data": lambda s: s.delete_data(list(range(100, 120))) is None,
    "store_flat_vectors": lambda s: s.store_flat_vectors(np.ones((2, DIM), dtype=np.float32), [300, 301]) is None,
    "search_flat": lambda s: {i for _, i in s.search_flat(np.ones(DIM, dtype=np.float32), k=100)}
    >= set(range(100, 140)),
    "delete_flat_vectors": lambda s: s.delete_flat_vectors([100, 101], DIM) is None,
    "compact_vectors": lambda s: s.compact_vectors(DIM) == 2,
    "batch_index_insert": lambda s: s.batch_index_insert([("later", 1)]) is None,
    "batch_index_delete": lambda s: s.batch_index_delete([("grown", 100)]) is None,
    "get_ids_from_filter": lambda s: sorted(s.get_ids_from_filter((0, "grown")).to_list()) == list(range(100, 140)),
    "range filter": lambda s: len(s.get_ids_from_filter((1, "grown", "grown~"))) == 40,
}


@pytest.mark.parametrize("first_call", AFTER_GROWTH)
def test_a_store_goes_on_after_another_process_grew_its_map(store_path, first_call):
    store = tarnu_vec.TarnuVec(store_path, GROWN_SHARDS, SMALL_GROWN_MAP)
    store.store_data(["before"] * 4, [0, 1, 2, 3])
    store.store_flat_vectors(np.full((4, DIM), 1.0, dtype=np.float32), [0, 1, 2, 3])
    store.delete_flat_vectors([0, 1], DIM)
    grown = run_python(GROW_ELSEWHERE, store_path)
    assert grown.returncode == 0, grown.stderr
    # Whichever call meets the grown map first, it works, and so does every other one after it.
    assert AFTER_GROWTH[first_call](store)
    assert store.get_data([0, 2, 139]) == ["before", "before", b"g" * 100_000]
    store.store_data([b"b" * 500_000] * 4, [400, 401, 402, 403])  # more than the map this store was opened with
    assert store.get_data([400, 403]) == [b"b" * 500_000] * 2
