"""Many Python threads on one store, every method mixed, then every answer checked
against a model kept in Python.

Each thread owns its identifiers and its terms, so what it reads of its own data
is fixed by its own calls and can be checked while the others write; pages,
shards and transactions are shared by all, which is where the threads meet.
"""

import gc
import os
import random
import threading
import time
from collections import Counter

import numpy as np
import pytest

from shard_files import ShardContents
from store_model import HAS_FILTER, HAS_INDEX, HAS_VECTORS, TOMBSTONE_ID, StoreModel, ranked, reference_hits

THREADS = 10
ROUNDS = int(os.environ.get("TARNU_VEC_STRESS_ROUNDS", "600"))
DIM = 8
IDS_PER_THREAD = 400
JOIN_TIMEOUT_SECONDS = 600  # a hang fails the test instead of blocking the run

pytestmark = pytest.mark.concurrency


def own_ids(thread):
    base = (thread + 1) * 1_000_000
    return [base + i for i in range(IDS_PER_THREAD // 2)] + [-(base + i) for i in range(IDS_PER_THREAD // 2)]


def own_term(thread, name):
    return f"t{thread}:{name}"


def all_term(thread):
    return own_term(thread, "all")


class Worker:
    """One thread's calls and the checks of what it reads back of its own data."""

    def __init__(self, store, num_shards, thread, start_line, compaction_counts, rounds):
        self.store = store
        self.num_shards = num_shards
        self.thread = thread
        self.rng = random.Random(1000 + thread)
        self.np_rng = np.random.default_rng(1000 + thread)
        self.ids = own_ids(thread)
        self.model = StoreModel()
        self.start_line = start_line
        self.compaction_counts = compaction_counts
        self.rounds = rounds
        self.calls = Counter()
        self.failure = None

    # -- helpers ------------------------------------------------------------
    def some_ids(self, most=40):
        # Half the calls work on one shard only, and run on the calling thread.
        ids = self.ids
        if self.rng.random() < 0.5:
            shard = self.rng.randrange(self.num_shards)
            ids = [ident for ident in ids if abs(ident) % self.num_shards == shard]
        return self.rng.sample(ids, self.rng.randint(1, min(most, len(ids))))

    def some_terms(self):
        """Terms for entries: often one alone, whose entries all go to one shard."""
        if self.rng.random() < 0.5:
            return [own_term(self.thread, f"c{self.rng.randrange(6)}")]
        return [own_term(self.thread, f"c{j}") for j in range(6)]

    def random_tree(self, depth=0):
        terms = [own_term(self.thread, f"c{j}") for j in range(6)] + [all_term(self.thread)]
        kind = self.rng.choice(["term", "range", "and", "or", "not"] if depth < 3 else ["term", "range"])
        if kind == "term":
            return (0, self.rng.choice(terms))
        if kind == "range":
            low, high = sorted(self.rng.sample(terms + [own_term(self.thread, ""), own_term(self.thread, "~")], 2))
            return (1, low, high)
        if kind == "not":
            return (4, self.random_tree(depth + 1))
        children = [self.random_tree(depth + 1) for _ in range(self.rng.randint(0, 3))]
        return (2 if kind == "and" else 3, children)

    # -- operations ---------------------------------------------------------
    def op_store_data(self):
        ids = self.some_ids()
        objects = [(self.thread, ident, self.rng.random()) for ident in ids]
        self.store.store_data(objects, ids)
        self.model.store_data(objects, ids)

    def op_get_data(self):
        ids = self.some_ids()
        got = self.store.get_data(ids)
        assert got == [self.model.objects.get(ident) for ident in ids]

    def op_delete_data(self):
        ids = self.some_ids(10)
        self.store.delete_data(ids)
        self.model.delete_data(ids)

    def op_store_vectors(self):
        ids = self.some_ids()
        rows = self.np_rng.standard_normal((len(ids), DIM)).astype(np.float32)
        self.store.store_flat_vectors(rows, ids)
        self.model.store_flat_vectors(rows, ids)
        if HAS_INDEX:
            entries = [(all_term(self.thread), ident) for ident in ids]
            self.store.batch_index_insert(entries)
            self.model.batch_index_insert(entries)

    def op_delete_vectors(self):
        ids = self.some_ids(10)
        self.store.delete_flat_vectors(ids, DIM)
        self.model.delete_flat_vectors(ids)
        if HAS_INDEX:
            entries = [(all_term(self.thread), ident) for ident in ids]
            self.store.batch_index_delete(entries)
            self.model.batch_index_delete(entries)

    def op_compact(self):
        self.compaction_counts.append(self.store.compact_vectors(DIM))

    def op_search(self):
        query = self.np_rng.standard_normal(DIM).astype(np.float32)
        k = self.rng.choice([1, 5, 50, 100_000])
        hits = self.store.search_flat(query, None, k)
        assert len(hits) <= k
        scores = [score for score, _ in hits]
        assert scores == sorted(scores, reverse=True)
        mine = set(self.ids)
        for score, ident in hits:
            assert ident != TOMBSTONE_ID
            if ident in mine:
                # Its own identifiers: only live ones, each with a score of one of its vectors.
                assert ident in self.model.vectors, f"deleted identifier {ident} returned"
                assert score in {s for s, _ in reference_hits(query, self.model.live_records([ident]))}

    def op_filtered_search(self):
        query = self.np_rng.standard_normal(DIM).astype(np.float32)
        only_mine = self.store.get_ids_from_filter((0, all_term(self.thread)))
        hits = self.store.search_flat(query, only_mine, 100_000)
        assert ranked(hits) == reference_hits(query, self.model.live_records())

    def op_index_insert(self):
        terms = self.some_terms()
        entries = [(self.rng.choice(terms), ident) for ident in self.some_ids()]
        self.store.batch_index_insert(entries)
        self.model.batch_index_insert(entries)

    def op_index_delete(self):
        terms = self.some_terms()
        entries = [(self.rng.choice(terms), ident) for ident in self.some_ids()]
        self.store.batch_index_delete(entries)
        self.model.batch_index_delete(entries)

    def op_filter(self):
        tree = self.random_tree()
        result = self.store.get_ids_from_filter(tree)
        expected = self.model.filter_ids(tree)
        listed = result.to_list()
        assert len(listed) == len(set(listed)) == len(result)
        if expected.negated:
            # The complement holds other threads' identifiers too; ours must be excluded exactly.
            mine = set(self.ids)
            assert set(listed) & mine == expected.ids & mine
        else:
            assert set(listed) == expected.ids

    def op_count(self):
        assert self.store.get_data_count() >= 0

    def operations(self):
        ops = [self.op_store_data, self.op_get_data, self.op_delete_data, self.op_count]
        if HAS_VECTORS:
            ops += [self.op_store_vectors, self.op_store_vectors, self.op_delete_vectors, self.op_search]
            ops += [self.op_compact] if self.thread % 3 == 0 else []
        if HAS_INDEX:
            ops += [self.op_index_insert, self.op_index_delete]
        if HAS_FILTER:
            ops += [self.op_filter, self.op_filter]
            ops += [self.op_filtered_search] if HAS_VECTORS else []
        return ops

    def run(self):
        try:
            ops = self.operations()
            self.start_line.wait()
            for _ in range(self.rounds):
                op = self.rng.choice(ops)
                op()
                self.calls[op.__name__] += 1
        except BaseException as error:  # the fault exception too
            self.failure = error


def merged_model(workers):
    model = StoreModel()
    for worker in workers:
        model.objects.update(worker.model.objects)
        model.vectors.update(worker.model.vectors)
        model.index_keys |= worker.model.index_keys
        model.tombstoned += worker.model.tombstoned
    return model


# Five shards run on the pool every loop with work on two or more shards; one shard
# runs them all on the calling threads.
@pytest.mark.parametrize("num_shards, rounds", [(5, ROUNDS), (1, ROUNDS // 3)], ids=["5-shards", "1-shard"])
def test_threads_on_one_store_agree_with_the_model(open_store, store_path, num_shards, rounds):
    store = open_store(num_shards, 1 << 30)
    start_line = threading.Barrier(THREADS)
    compaction_counts = []
    workers = [Worker(store, num_shards, t, start_line, compaction_counts, rounds) for t in range(THREADS)]
    threads = [threading.Thread(target=w.run, name=f"stress-{w.thread}") for w in workers]
    began = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT_SECONDS)
    held = time.monotonic() - began
    assert not any(thread.is_alive() for thread in threads), "a thread hung"
    for worker in workers:
        if worker.failure is not None:
            raise AssertionError(f"thread {worker.thread} failed") from worker.failure
    calls = sum((w.calls for w in workers), Counter())
    print(f"\n{num_shards} shards: {THREADS} threads held {held:.1f} s, {sum(calls.values())} calls: {dict(calls)}")

    model = merged_model(workers)
    every_id = [ident for t in range(THREADS) for ident in own_ids(t)]
    assert store.get_data(every_id) == [model.objects.get(ident) for ident in every_id]

    if HAS_VECTORS:
        query = np.random.default_rng(7).standard_normal(DIM).astype(np.float32)
        expected = reference_hits(query, model.live_records())
        assert ranked(store.search_flat(query, None, len(expected) + 10)) == expected
        top = store.search_flat(query, k=25)
        assert [score for score, _ in top] == [score for score, _ in expected[:25]]
        if HAS_FILTER:
            not_first = store.get_ids_from_filter((4, (0, all_term(0))))
            others = [(i, v) for i, v in model.live_records() if i not in set(own_ids(0))]
            assert ranked(store.search_flat(query, not_first, len(expected) + 10)) == reference_hits(query, others)

    if HAS_FILTER:
        for t in range(THREADS):
            tree = (1, own_term(t, ""), own_term(t, "~"))
            assert set(store.get_ids_from_filter(tree).to_list()) == model.filter_ids(tree).ids

    removed_at_end = store.compact_vectors(DIM) if HAS_VECTORS else 0
    count = store.get_data_count()
    del store
    gc.collect()
    on_disk = ShardContents(store_path, num_shards)
    assert count == on_disk.entry_count == len(model.objects) + len(on_disk.pages) + len(model.index_keys)
    assert on_disk.records.keys() == model.objects.keys()
    assert on_disk.index_keys == model.index_keys
    if HAS_VECTORS:
        assert sum(compaction_counts) + removed_at_end == model.tombstoned
        live = Counter((ident, vector.tobytes()) for ident, vector in model.live_records())
        assert on_disk.vector_records(DIM) == live
