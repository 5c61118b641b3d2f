import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import tarnu_vec

from index_helpers import as_membership, raises_fault, write_raw_keys

A = {1, 2, 3, 4}
B = {3, 4, 5}
C = {4, 5, 6, 1}
D = {7}
UNIVERSE = set(range(0, 10))
a, b, c, d, e = (0, "a"), (0, "b"), (0, "c"), (0, "d"), (0, "empty")
EVERYTHING_BUT = lambda ids: ("not", frozenset(ids))  # noqa: E731


@pytest.fixture(params=[1, 4])
def algebra_store(request, tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=request.param, map_size=1 << 20)
    entries = [("u", n) for n in UNIVERSE]
    for term, members in (("a", A), ("b", B), ("c", C), ("d", D)):
        entries += [(term, n) for n in members]
    store.batch_index_insert(entries)
    return store


# (tree, the result's ids, negated)
ALGEBRA = [
    ((2, []), set(), False),
    ((3, []), set(), False),
    ((4, (2, [])), set(), True),
    ((4, (3, [])), set(), True),
    ((2, [a]), A, False),
    ((3, [a]), A, False),
    ((2, [(4, a)]), A, True),
    ((3, [(4, a)]), A, True),
    ((4, (4, a)), A, False),
    ((4, a), A, True),
    ((2, [a, b]), A & B, False),
    ((2, [a, (4, b)]), A - B, False),
    ((2, [(4, a), b]), B - A, False),
    ((2, [(4, a), (4, b)]), A | B, True),
    ((2, [a, b, c]), A & B & C, False),
    ((2, [(4, a), (4, b), c]), C - A - B, False),
    ((2, [a, d, (4, b)]), set(), False),  # ends at the first empty plain result
    ((2, [a, d, (4, e)]), set(), False),
    ((2, [(4, (2, [])), b]), B, False),
    ((3, [a, b]), A | B, False),
    ((3, [a, (4, b)]), B - A, True),
    ((3, [(4, b), a]), B - A, True),
    ((3, [e, (4, a)]), A, True),
    ((3, [(4, a), (4, b)]), A & B, True),
    ((3, [(4, a), b, (4, c)]), (A & C) - B, True),
    ((3, [(4, a), (4, d)]), set(), True),
    ((3, [a, b, (4, (2, []))]), set(), True),
    ((4, (3, [a, (4, b)])), B - A, False),
    ((2, [(3, [a, d]), (4, (2, [b, c]))]), (A | D) - (B & C), False),
    ((e), set(), False),
    ((3, [e, (4, e)]), set(), True),
]


def meaning(ids, negated):
    return UNIVERSE - ids if negated else ids & UNIVERSE


def under_branches(tree, levels):
    """The tree below `levels` And and Or nodes of two children that change no
    result: X or none = X, X and everything = X, negated or not."""
    for level in range(levels):
        tree = (3, [tree, (2, [])]) if level % 2 else (2, [tree, (4, (2, []))])
    return tree


# Nested deep enough, the tree (and, at 14, the levels inside it) is evaluated
# one node after another instead of in parallel.
@pytest.mark.parametrize("levels_above", [0, 14, 40])
@pytest.mark.parametrize("tree,expected_ids,negated", ALGEBRA)
def test_set_algebra(algebra_store, tree, expected_ids, negated, levels_above):
    tree = under_branches(tree, levels_above)
    result = algebra_store.get_ids_from_filter(tree)
    assert sorted(result.to_list()) == sorted(expected_ids)
    assert len(result) == len(expected_ids)
    # The flag shows through an And with a plain set.
    assert as_membership(algebra_store, tree) == meaning(expected_ids, negated)


def test_many_children_and_deep_mixtures(algebra_store):
    wide_or = (3, [(0, t) for t in "abcd" * 20])
    assert set(algebra_store.get_ids_from_filter(wide_or).to_list()) == A | B | C | D
    wide_and = (2, [(4, (0, "nothing"))] * 30 + [a, (4, d)])
    assert set(algebra_store.get_ids_from_filter(wide_and).to_list()) == A
    nested = a
    for depth in range(200):
        nested = (3, [nested, (0, "d")]) if depth % 2 else (2, [nested, (0, "u")])
    assert set(algebra_store.get_ids_from_filter(nested).to_list()) == A | D


@pytest.fixture
def one_shard(tmp_path):
    base = tmp_path / "db"
    return tarnu_vec.TarnuVec(str(base), num_shards=1, map_size=1 << 22), base


def found(store, tree):
    return sorted(store.get_ids_from_filter(tree).to_list())


PRICES = [("price:1", 1), ("price:10", 2), ("price:100", 3), ("price:2", 4), ("price:20", 5)]


@pytest.mark.parametrize("num_shards", [1, 3])
@pytest.mark.parametrize(
    "low,high,expected",
    [
        ("price:10", "price:20", [1, 2, 3]),
        ("price:1", "price:2", [1, 2, 3]),
        ("price:2", "price:3", [4, 5]),
        ("price:5", "price:10", []),
        ("price:10", "price:10", []),
        ("price:10", "", []),
        ("price:", "price:~", [1, 2, 3, 4, 5]),
        ("price:10", "zzz", [1, 2, 3, 4, 5]),  # the prefix ends the walk before size:xl
        ("p", "q", [1, 2, 3, 4, 5]),  # no ':' in low: only the bounds limit the walk
        ("", "price:2", [1, 2, 3, 10]),  # an empty low starts at the first key
        ("", "\xff", [1, 2, 3, 4, 5, 10, 11]),
        ("", "", []),
        ("a" * 600, "b", []),
        ("a" * 600 + ":", "zzz", []),
        # A low longer than any key LMDB stores still positions exactly.
        ("price:1" + "1" * 600, "price:3", [1, 2, 4, 5]),  # price:1| is above it, price:10| below
        ("price:20" + "|" * 600, "price:~", [4]),  # compared into the identifier bytes of price:20
    ],
)
def test_range(tmp_path, num_shards, low, high, expected):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=num_shards, map_size=1 << 20)
    store.batch_index_insert(PRICES + [("color:blue", 10), ("size:xl", 11), ("price:1", 2)])
    assert found(store, (1, low, high)) == expected


def test_range_passes_over_records_and_pages_inside_it(tmp_path):
    base = tmp_path / "db"
    store = tarnu_vec.TarnuVec(str(base), num_shards=1, map_size=1 << 22)
    del store
    record_key = b"price:15"  # 8 bytes: an object record's key inside the range
    page_key = b"price"  # 5 bytes
    write_raw_keys(base / "shard_0", [record_key, b"p\x00\x00\x00\x01", page_key])
    store = tarnu_vec.TarnuVec(str(base), num_shards=1, map_size=1 << 22)
    store.store_data(["object"], [int.from_bytes(b"price:17", "little")])
    store.batch_index_insert(PRICES + [("price:1999", 6), ("price:16", -1)])
    assert found(store, (1, "price:10", "price:20")) == [-1, 1, 2, 3, 6]
    assert found(store, (1, "p", "q")) == [-1, 1, 2, 3, 4, 5, 6]
    assert found(store, (1, "", "\xff")) == [-1, 1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize(
    "term,expected",
    [("cat", [1, 2]), ("cats", [3]), ("cat1", [4]), ("price:10", [5]), ("price:100", [6]), ("a", [7]),
     ("a|b", [8]), ("", [9]), ("missing", []), ("c", [])],
)
def test_a_term_gives_only_its_own_entries(one_shard, term, expected):
    store, _ = one_shard
    store.batch_index_insert(
        [("cat", 1), ("cats", 3), ("cat1", 4), ("cat", 2), ("price:10", 5), ("price:100", 6), ("a", 7), ("a|b", 8),
         ("", 9)]
    )
    store.store_data(["record"], [int.from_bytes(b"a|\x07\x00\x00\x00\x00\x00", "little")])
    assert found(store, (0, term)) == expected


def test_a_result_is_a_snapshot(one_shard):
    store, _ = one_shard
    store.batch_index_insert([("t", 1)])
    before = store.get_ids_from_filter((0, "t"))
    store.batch_index_insert([("t", 2)])
    store.batch_index_delete([("t", 1)])
    assert before.to_list() == [1] and len(before) == 1
    assert found(store, (0, "t")) == [2]


def test_without_shards_ranges_are_empty_and_terms_fault(tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=0)
    result = store.get_ids_from_filter((1, "a", "z"))
    assert len(result) == 0 and result.to_list() == []
    negated = store.get_ids_from_filter((4, (1, "a", "z")))
    assert len(negated) == 0 and negated.to_list() == []
    # The flags show in a search of a store that has vectors: the negated
    # empty result lets every identifier pass, the plain one none.
    vectors = tarnu_vec.TarnuVec(str(tmp_path / "vectors"), num_shards=2, map_size=1 << 20)
    vectors.store_flat_vectors(np.eye(3, dtype=np.float32), [5, 6, 7])
    query = np.array([1, 2, 3], dtype=np.float32)
    assert vectors.search_flat(query, negated) == [(3.0, 7), (2.0, 6), (1.0, 5)]
    assert vectors.search_flat(query, result) == []
    faulting = [(0, "a"), (2, [(1, "a", "b"), (4, (0, "x"))]), (3, [(4, (2, [(0, "")]))])]
    for tree in faulting + [under_branches(tree, 40) for tree in faulting]:
        with raises_fault("remainder"):
            store.get_ids_from_filter(tree)
    assert len(store.get_ids_from_filter((2, []))) == 0  # the store goes on working


def test_iterators_hold_real_results(tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=5, map_size=1 << 24)
    ids = list(range(-5000, 5000, 3))
    store.batch_index_insert([("n", i) for i in ids] + [("m", i) for i in ids[::2]])
    everything = store.get_ids_from_filter((1, "", "\xff"))
    assert sorted(everything.to_list()) == ids and len(everything) == len(ids)
    odd = store.get_ids_from_filter((2, [(0, "n"), (4, (0, "m"))]))
    assert sorted(odd.to_list()) == ids[1::2]
    assert isinstance(odd, tarnu_vec.TarnuIterator)


def test_queries_run_beside_writers(tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=3, map_size=1 << 24)
    store.batch_index_insert([("base", n) for n in range(100)])
    stop = threading.Event()

    def write():
        n = 0
        while not stop.is_set():
            store.batch_index_insert([("moving", n)])
            store.batch_index_delete([("moving", n - 1)])
            n += 1

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(200):
            assert len(store.get_ids_from_filter((3, [(0, "base"), (4, (0, "moving"))]))) <= 2
            assert len(store.get_ids_from_filter((2, [(0, "base"), (1, "base", "basf")]))) == 100
    finally:
        stop.set()
        writer.join()


HOLD_READERS = textwrap.dedent(
    """
    import sys, lmdb
    env = lmdb.open(sys.argv[1], max_readers=2048, readonly=True, max_dbs=1)
    held = []
    try:
        while True:
            held.append(env.begin())
    except lmdb.ReadersFullError:
        pass
    print(len(held), flush=True)
    sys.stdin.readline()
    """
)


def test_a_full_reader_table_is_a_fault(tmp_path):
    base = tmp_path / "db"
    store = tarnu_vec.TarnuVec(str(base), num_shards=1, map_size=1 << 20)
    store.batch_index_insert([("t", 1)])
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD_READERS, str(base / "shard_0")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert int(holder.stdout.readline()) >= 2000
        for tree in [(0, "t"), (1, "a", "z"), (2, [(0, "t"), (1, "a", "z")])]:
            with raises_fault() as caught:
                store.get_ids_from_filter(tree)
            assert str(caught.value) == "RO txn: ReadersFull"
    finally:
        holder.stdin.write("\n")
        holder.stdin.close()
        holder.wait(timeout=30)
    assert found(store, (0, "t")) == [1]


def test_deep_trees_evaluate(one_shard):
    store, _ = one_shard
    store.batch_index_insert([("a", 1), ("a", 2), ("u", 1), ("u", 3)])
    nots = (0, "a")
    for _ in range(100_000):
        nots = (4, nots)
    chain = (0, "a")
    for _ in range(100_000):
        chain = (2, [(0, "u"), (3, [chain, (0, "u")])])
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        result = store.get_ids_from_filter(nots)
        assert sorted(result.to_list()) == [1, 2]
        assert as_membership(store, nots) == {1}
        assert found(store, chain) == [1, 3]
    finally:
        sys.setrecursionlimit(old_limit)
    assert found(store, (0, "a")) == [1, 2]


def chain_of(levels, make_level, tree):
    for _ in range(levels):
        tree = make_level(tree)
    return tree


SMALL_STACK_TREES = [
    (a, A, False),
    ((1, "a", "c"), A | B, False),
    ((4, a), A, True),
    ((2, [a, b]), A & B, False),
    ((3, [a, b]), A | B, False),
    ((2, []), set(), False),
    (chain_of(100, lambda t: (4, t), a), A, False),
    (chain_of(101, lambda t: (4, t), a), A, True),
    (chain_of(60, lambda t: (2, [t, (0, "u")]), a), A, False),
    (chain_of(60, lambda t: (2, [(0, "u"), (3, [t, d])]), a), A | D, False),
    (chain_of(20_000, lambda t: (3, [d, (2, [t, (0, "u")])]), a), A | D, False),
]


def test_trees_evaluate_on_a_small_stack(algebra_store):
    # Formerly every tree evaluated on such a thread was refused as too deep.
    seen = []

    def evaluate_all():
        for tree, _, _ in SMALL_STACK_TREES:
            result = algebra_store.get_ids_from_filter(tree)
            seen.append((set(result.to_list()), len(result), as_membership(algebra_store, tree)))

    old_size = threading.stack_size(256 * 1024)
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)  # the deepest tree must still parse
    try:
        evaluating = threading.Thread(target=evaluate_all)
        evaluating.start()
        evaluating.join()
    finally:
        threading.stack_size(old_size)
        sys.setrecursionlimit(old_limit)
    assert seen == [(ids, len(ids), meaning(ids, negated)) for _, ids, negated in SMALL_STACK_TREES]


def test_set_operations_on_large_random_sets(tmp_path):
    # Sizes far apart take the set's different paths (walking the smaller side,
    # deleting in place, rebuilding); 0 and negative ids included.
    import random

    rng = random.Random(7)
    sets = {
        "big": set(rng.sample(range(-20000, 20000), 8000)) | {0},
        "mid": set(rng.sample(range(-20000, 20000), 1500)),
        "few": set(rng.sample(range(-20000, 20000), 40)) | {0},
    }
    sets["few"] |= set(rng.sample(sorted(sets["big"]), 20))
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=3, map_size=1 << 24)
    store.batch_index_insert([(term, i) for term, ids in sets.items() for i in ids])
    big, mid, few = sets["big"], sets["mid"], sets["few"]
    t = {name: (0, name) for name in sets}
    cases = [
        ((2, [t["big"], (4, t["few"])]), big - few),
        ((2, [t["big"], (4, t["mid"])]), big - mid),
        ((2, [t["few"], (4, t["big"])]), few - big),
        ((2, [t["big"], t["few"]]), big & few),
        ((2, [t["few"], t["big"]]), big & few),
        ((2, [t["mid"], t["big"], (4, t["few"])]), (mid & big) - few),
        ((2, [(4, t["few"]), t["big"]]), big - few),
        ((3, [t["big"], t["mid"], t["few"]]), big | mid | few),
        ((4, (3, [t["few"], (4, t["big"])])), big - few),
        ((2, [(4, t["few"]), (4, t["mid"]), t["big"]]), big - few - mid),
    ]
    for tree, expected in cases:
        assert sorted(store.get_ids_from_filter(tree).to_list()) == sorted(expected), tree


def test_set_operations_on_sets_larger_than_the_caches(tmp_path):
    # Sets of hundreds of thousands of ids live in tables of their own mapping;
    # a Range meets each id under many terms, more keys than one batch holds.
    rng = np.random.default_rng(5)
    extremes = {0, -1, 1, 2**63 - 1, -(2**63)}
    pool = rng.integers(-(2**62), 2**62, 400_000)
    big = set(pool[:200_000].tolist()) | extremes
    mid = set(pool[100_000:250_000].tolist()) | {0}
    few = set(pool[150_000:150_500].tolist()) | set(pool[390_000:390_500].tolist()) | {-1}
    shared = pool[250_000:310_000]
    ranged = {f"r:{n:04d}": set(rng.choice(shared, 20_000, replace=False).tolist()) for n in range(20)}
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=2, map_size=1 << 30)
    sets = {"big": big, "mid": mid, "few": few, **ranged}
    store.batch_index_insert([(term, i) for term, ids in sets.items() for i in ids])
    t = {name: (0, name) for name in ("big", "mid", "few")}
    everything_ranged = set().union(*ranged.values())
    cases = [
        (t["big"], big),
        ((1, "r:0000", "r:0020"), everything_ranged),
        ((1, "r:0003", "r:0005"), ranged["r:0003"] | ranged["r:0004"]),
        ((2, [t["big"], t["mid"]]), big & mid),
        ((2, [t["few"], t["big"]]), few & big),
        ((2, [t["big"], t["few"]]), big & few),
        ((2, [t["big"], (4, t["mid"])]), big - mid),
        ((2, [t["big"], (4, t["few"])]), big - few),
        ((2, [(4, t["big"]), t["mid"]]), mid - big),
        ((3, [t["big"], t["mid"], (1, "r:0000", "r:0020")]), big | mid | everything_ranged),
        ((2, [(1, "r:0000", "r:0020"), (4, t["mid"])]), everything_ranged - mid),
    ]
    for tree, expected in cases:
        found = store.get_ids_from_filter(tree)
        assert len(found) == len(expected), tree
        assert sorted(found.to_list()) == sorted(expected), tree
