"""Writes into a map that is too small: the call that does not fit raises OSError,
the shards that fitted keep their part, and nothing acknowledged is lost."""

import gc
import hashlib
import random

import numpy as np
import pytest

import tarnu_vec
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
