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


# --- Full pages: every share a filter can pass, narrow and wide vectors -------
#
# How a page is filtered depends on the share its filter passes and on the
# width: tested record by record with only the passing records scored, or
# scored whole with only the candidates for the k best tested. Both must give
# exactly the hits of the admitted live records.

PAGES_RECORDS = 2000
SHARES = {"none": 0.0, "one": 0.01, "half": 0.5, "most": 0.99, "all": 1.0}
DELETED = [0, 5, 255, 256, 300, 301, 1999]


def sequential_scores(matrix, query):
    acc = np.full(matrix.shape[0], -0.0, dtype=np.float32)
    for j in range(matrix.shape[1]):
        acc = acc + matrix[:, j] * query[j]
    return acc


@pytest.fixture(scope="module", params=[(8, 1), (8, 3), (512, 1), (512, 3)],
                ids=lambda p: f"dim{p[0]}-shards{p[1]}")
def paged_store(request, tmp_path_factory):
    dim, num_shards = request.param
    store = tarnu_vec.TarnuVec(str(tmp_path_factory.mktemp("paged") / "db"), num_shards=num_shards,
                               map_size=1 << 30)
    rng = np.random.default_rng(dim)
    matrix = rng.standard_normal((PAGES_RECORDS, dim)).astype(np.float32)
    store.store_flat_vectors(matrix, list(range(PAGES_RECORDS)))
    draw = rng.random(PAGES_RECORDS)
    members = {name: set(np.flatnonzero(draw < share).tolist()) for name, share in SHARES.items()}
    members["all"] = set(range(PAGES_RECORDS))
    store.batch_index_insert([(name, i) for name, ids in members.items() for i in ids])
    store.delete_flat_vectors(DELETED, dim)
    return store, matrix, members, rng.standard_normal((3, dim)).astype(np.float32)


@pytest.mark.parametrize("negated", [False, True], ids=["term", "not"])
@pytest.mark.parametrize("share", list(SHARES))
def test_every_share_of_full_pages_gives_the_admitted_live_hits(paged_store, share, negated):
    store, matrix, members, queries = paged_store
    selected = store.get_ids_from_filter((4, (0, share)) if negated else (0, share))
    admitted = (set(range(PAGES_RECORDS)) - members[share] if negated else members[share]) - set(DELETED)
    for query in queries:
        scores = sequential_scores(matrix, query)
        expected = sorted(((float(scores[i]), i) for i in admitted), key=lambda hit: -hit[0])
        assert len({s for s, _ in expected}) == len(expected)  # no ties: one right order
        for k in (1, 10, PAGES_RECORDS + 1):
            assert store.search_flat(query, selected, k) == expected[:k]


@pytest.mark.parametrize("dim", [8, 512])
def test_a_nan_record_faults_only_when_its_filter_passes_it(tmp_path, dim):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=1, map_size=1 << 30)
    rng = np.random.default_rng(3)
    matrix = rng.standard_normal((600, dim)).astype(np.float32)
    matrix[417, 0] = np.nan
    store.store_flat_vectors(matrix, list(range(600)))
    store.batch_index_insert([("nan", 417)] + [("all", i) for i in range(600)])
    query = rng.standard_normal(dim).astype(np.float32)
    scores = sequential_scores(matrix, query)
    without = store.search_flat(query, store.get_ids_from_filter((4, (0, "nan"))), 5)
    assert without == sorted(((float(scores[i]), i) for i in range(600) if i != 417), key=lambda h: -h[0])[:5]
    for passing in ((0, "all"), (3, [(0, "nan"), (0, "all")])):
        with pytest.raises(BaseException) as caught:
            store.search_flat(query, store.get_ids_from_filter(passing), 5)
        assert not isinstance(caught.value, Exception) and "NaN" in str(caught.value)


def test_searches_from_several_threads_share_one_filter(paged_store):
    import threading

    store, _, _, queries = paged_store
    filters = [store.get_ids_from_filter(tree) for tree in ((0, "half"), (0, "most"), (4, (0, "one")))]
    expected = [[store.search_flat(q, f, 10) for q in queries] for f in filters]
    seen, errors = [], []

    def search(f, index):
        try:
            for _ in range(5):
                seen.append((index, [store.search_flat(q, f, 10) for q in queries]))
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=search, args=(filters[n % 3], n % 3)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert len(seen) == 30 and all(hits == expected[index] for index, hits in seen)
