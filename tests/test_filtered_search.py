"""search_flat restricted by real filter results."""

import numpy as np
import pytest

import tarnu_vec

TOMBSTONE_ID = -(2**63)
DIM = 4


@pytest.fixture(params=[1, 4], ids=["one-shard", "four-shards"])
def filtered_store(request, tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=request.param)
    rng = np.random.default_rng(7)
    ids = list(range(-20, 40))
    vectors = rng.standard_normal((len(ids), DIM)).astype(np.float32)
    store.store_flat_vectors(vectors, ids)
    store.batch_index_insert([("even", i) for i in ids if i % 2 == 0] + [("tomb", TOMBSTONE_ID), ("tomb", 3)])
    return store, dict(zip(ids, vectors))


def reference(vectors, query, admitted):
    def score(v):
        total = np.float32(-0.0)
        for q, x in zip(query, v):
            total = np.float32(total + np.float32(q * x))
        return total

    hits = sorted(((score(v), i) for i, v in vectors.items() if admitted(i)), key=lambda h: -h[0])
    return hits


@pytest.mark.parametrize(
    "tree, admitted",
    [
        ((0, "even"), lambda i: i % 2 == 0),
        ((4, (0, "even")), lambda i: i % 2 != 0),
        ((0, "absent"), lambda i: False),
        ((4, (0, "absent")), lambda i: True),
        ((3, []), lambda i: False),
        ((4, (2, [])), lambda i: True),
        ((3, [(0, "even"), (4, (0, "even"))]), lambda i: True),
    ],
    ids=["plain", "negated", "empty", "negated-empty", "empty-or", "everything", "or-with-complement"],
)
def test_filter_restricts_search_exactly(filtered_store, tree, admitted):
    store, vectors = filtered_store
    query = np.array([0.5, -1.25, 2.0, 0.125], dtype=np.float32)
    selected = store.get_ids_from_filter(tree)
    hits = store.search_flat(query, filter_obj=selected, k=1000)
    expected = reference(vectors, query, admitted)
    assert sorted(hits, key=lambda h: (-h[0], h[1])) == sorted(
        [(float(s), i) for s, i in expected], key=lambda h: (-h[0], h[1])
    )
    assert store.search_flat(query, selected, 3) == hits[:3]


def test_negated_empty_filter_equals_no_filter(filtered_store):
    store, _ = filtered_store
    query = np.ones(DIM, dtype=np.float32)
    everything = store.get_ids_from_filter((4, (0, "absent")))
    assert store.search_flat(query, filter_obj=everything, k=1000) == store.search_flat(query, k=1000)


def test_tombstones_never_returned_even_when_in_a_plain_filter(filtered_store):
    store, _ = filtered_store
    store.delete_flat_vectors([3], DIM)
    tomb = store.get_ids_from_filter((0, "tomb"))
    assert sorted(tomb.to_list()) == [TOMBSTONE_ID, 3]
    assert store.search_flat(np.ones(DIM, dtype=np.float32), filter_obj=tomb, k=100) == []


def test_filter_object_is_a_snapshot_and_stays_usable(filtered_store):
    store, _ = filtered_store
    even = store.get_ids_from_filter((0, "even"))
    store.batch_index_insert([("even", 1)])
    query = np.ones(DIM, dtype=np.float32)
    assert 1 not in [i for _, i in store.search_flat(query, filter_obj=even, k=100)]
    again = store.get_ids_from_filter((0, "even"))
    assert 1 in [i for _, i in store.search_flat(query, filter_obj=again, k=100)]


def test_filter_obj_of_the_wrong_type(filtered_store):
    store, _ = filtered_store
    with pytest.raises(TypeError, match=r"^argument 'filter_obj': 'int' object cannot be converted to 'TarnuIterator'$"):
        store.search_flat(np.ones(DIM, dtype=np.float32), filter_obj=5)
