"""Threads that store vectors of different dimensions into one store at the same
moment: at most one dimension is accepted, the refused call writes nothing, and
the store then searches, deletes and compacts at the accepted dimension."""

import threading

import numpy as np
import pytest

import tarnu_vec
from shard_files import ShardContents

pytestmark = pytest.mark.concurrency

RUNS = 150


def race(store, calls):
    """Runs every (dim, identifier) call of `calls` in a thread of its own, all
    released at once; returns the dimensions accepted and the errors raised."""
    barrier = threading.Barrier(len(calls))
    accepted, errors = [], []

    def call(dim, identifier):
        vectors = np.full((1, dim), identifier + 1, dtype=np.float32)
        barrier.wait()
        try:
            store.store_flat_vectors(vectors, [identifier])
            accepted.append(dim)
        except ValueError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=call, args=c) for c in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a call hung"
    return accepted, errors


def check_usable_at(store, base, num_shards, dim, identifiers):
    query = np.ones(dim, dtype=np.float32)
    hits = store.search_flat(query, None, 10)
    assert sorted(identifier for _, identifier in hits) == sorted(identifiers)
    store.delete_flat_vectors(identifiers[:1], dim)
    assert store.compact_vectors(dim) == 1
    # The files hold the accepted records only, at their own record length.
    contents = ShardContents(base, num_shards)
    assert sorted(i for i, _ in contents.vector_records(dim).elements()) == sorted(identifiers[1:])


@pytest.mark.parametrize(
    "calls",
    [
        [(4, 0), (8, 1)],  # one shard each, as routed on two shards
        [(4, 0), (8, 0)],  # the same shard
        [(4, 0), (4, 1), (8, 1), (8, 2)],  # two threads of each dimension
    ],
    ids=["two-shards", "one-shard", "two-of-each"],
)
def test_threads_storing_two_dimensions_into_an_empty_store_accept_one(tmp_path, calls):
    num_shards = 2
    for run in range(RUNS):
        base = str(tmp_path / f"db{run}")
        store = tarnu_vec.TarnuVec(base, num_shards, 1 << 24)
        accepted, errors = race(store, calls)
        assert len(set(accepted)) == 1, (run, accepted, errors)
        assert all("do not match the dimension" in error for error in errors), errors
        [dim] = set(accepted)
        winners = [identifier for d, identifier in calls if d == dim]
        assert accepted == [dim] * len(winners)
        check_usable_at(store, base, num_shards, dim, winners)


def test_two_stores_on_one_directory_share_the_gate(tmp_path):
    """Two objects on the same shard files are one store to the check."""
    for run in range(RUNS // 3):
        base = str(tmp_path / f"db{run}")
        first, second = tarnu_vec.TarnuVec(base, 2, 1 << 24), tarnu_vec.TarnuVec(base, 2, 1 << 24)
        barrier = threading.Barrier(2)
        outcomes = []

        def call(store, dim, identifier):
            barrier.wait()
            try:
                store.store_flat_vectors(np.ones((1, dim), dtype=np.float32), [identifier])
                outcomes.append(dim)
            except ValueError:
                outcomes.append(None)

        threads = [threading.Thread(target=call, args=a) for a in ((first, 4, 0), (second, 8, 1))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert sorted(outcomes, key=str) in ([4, None], [8, None]), outcomes


def test_wrong_dimensions_from_threads_never_refuse_or_spoil_the_right_one(tmp_path):
    """A store of dimension 4 whose shards hold full pages, and threads that mix
    calls of dimension 4 with calls of dimensions that no full page fits: every
    dimension-4 call is accepted, every other refused."""
    import random

    base = str(tmp_path / "db")
    store = tarnu_vec.TarnuVec(base, 3, 1 << 26)
    stored = 3 * 2 * 256  # two full pages per shard
    store.store_flat_vectors(np.ones((stored, 4), dtype=np.float32), range(stored))
    results, lock = [], threading.Lock()

    def worker(seed):
        rng = random.Random(seed)
        for call in range(150):
            dim = rng.choice([4, 4, 1, 2, 8, 16])
            identifier = 10_000 + seed * 1000 + call
            try:
                store.store_flat_vectors(np.ones((rng.randint(1, 5), dim), dtype=np.float32), [identifier])
                outcome = True
            except ValueError:
                outcome = False
            with lock:
                results.append((dim, identifier, outcome))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
        assert not thread.is_alive(), "a call hung"
    assert all(outcome == (dim == 4) for dim, _, outcome in results)
    accepted = sorted([i for dim, i, _ in results if dim == 4] + list(range(stored)))
    assert sorted(i for _, i in store.search_flat(np.ones(4, dtype=np.float32), None, 10**6)) == accepted
