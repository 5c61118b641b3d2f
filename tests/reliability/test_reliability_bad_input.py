"""Random arguments of the wrong type, size and range for every method, and random
filter trees against a reference evaluator written in Python.

An argument error must be one of the documented exceptions, never a crash and
never the fault exception, and must leave the store as it was.
"""

import os
import pickle
import sys
import threading
from collections import Counter

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnu_vec
from store_model import HAS_FILTER, HAS_INDEX, HAS_VECTORS, StoreModel, parse_filter, ranked, reference_hits

EXAMPLES = int(os.environ.get("TARNU_VEC_FUZZ_EXAMPLES", "300"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    derandomize=True,
)
DIM = 4
NUM_SHARDS = 3
KNOWN_IDS = list(range(-20, 20))


class Boom(Exception):
    """Raised by the hostile objects below; must come through unchanged."""


class BadIndex:
    def __index__(self):
        raise Boom("index")


class BadSequence:
    """Says it is a sequence, then fails to give its items."""

    def __len__(self):
        return 3

    def __getitem__(self, position):
        raise Boom("item")

    def __iter__(self):
        raise Boom("iter")


class LyingLength(list):
    """A list that claims to be enormous."""

    def __len__(self):
        return 2**62


class FailingLength(list):
    def __len__(self):
        raise Boom("len")


class NotPicklable:
    def __reduce__(self):
        raise Boom("pickle")


def fault_exception_type(error):
    return not isinstance(error, Exception) and not isinstance(error, (KeyboardInterrupt, SystemExit, GeneratorExit))


ARGUMENT_ERRORS = (TypeError, ValueError, OverflowError, IndexError, RecursionError, UnicodeEncodeError, Boom)

small_int = st.integers(-50, 50)
wide_int = st.one_of(
    st.integers(-(2**63), 2**63 - 1),
    st.integers(2**63, 2**66),
    st.integers(-(2**66), -(2**63) - 1),
    st.sampled_from([2**64 - 1, 2**64, -1, 0, 255, 256]),
)
texts = st.one_of(st.text(max_size=8), st.sampled_from(["\ud800", "a\udfffb", "x" * 600, "", "a|b", "p:1"]))
junk_scalar = st.one_of(
    st.none(),
    st.booleans(),
    wide_int,
    st.floats(allow_nan=True),
    texts,
    st.binary(max_size=8),
    st.builds(object),
    st.builds(BadIndex),
    st.builds(BadSequence),
    st.just(np.float32(1.5)),
    st.just(np.int64(7)),
)
junk_container = st.one_of(
    st.lists(junk_scalar, max_size=4),
    st.tuples(junk_scalar, junk_scalar),
    st.dictionaries(small_int, small_int, max_size=3),
    st.frozensets(small_int, max_size=3),
    st.builds(lambda: (i for i in range(3))),
    st.builds(lambda items: LyingLength(items), st.lists(small_int, max_size=3)),
    st.builds(lambda items: FailingLength(items), st.lists(small_int, max_size=3)),
    st.builds(lambda: range(5)),
)
junk = st.one_of(junk_scalar, junk_container)

id_lists = st.one_of(
    st.lists(st.sampled_from(KNOWN_IDS), max_size=6),
    st.lists(st.one_of(wide_int, junk_scalar), max_size=5),
    junk,
)
objects = st.one_of(small_int, texts, st.builds(NotPicklable), st.builds(threading.Lock), st.just(lambda: 0))
data_lists = st.one_of(st.lists(objects, max_size=6), st.lists(small_int, max_size=6), junk)
finite32 = st.floats(-100, 100, width=32)


@st.composite
def arrays(draw, ndim_choices=(0, 1, 2, 3), columns=None):
    ndim = draw(st.sampled_from(ndim_choices))
    shape = [draw(st.integers(0, 5)) for _ in range(ndim)]
    if columns is not None and ndim == 2:
        shape[1] = columns
    dtype = draw(st.sampled_from([np.float32, np.float32, np.float64, np.int32, np.float16, object, ">f4"]))
    values = draw(st.lists(finite32, min_size=int(np.prod(shape)), max_size=int(np.prod(shape))))
    array = np.array(values, dtype=np.float64).reshape(shape).astype(dtype)
    layout = draw(st.sampled_from(["c", "fortran", "reversed", "strided"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "reversed" and ndim >= 1:
        array = array[::-1]
    elif layout == "strided" and ndim >= 1:
        array = np.repeat(array, 2, axis=-1)[..., ::2]
    return array


vector_data = st.one_of(arrays(columns=DIM), junk)
queries = st.one_of(arrays(ndim_choices=(1,), columns=None), arrays(), junk)


def is_small_dimension(value):
    """A well-formed dim other than the store's: what the store does then is its own choice."""
    try:
        return isinstance(value, (bool, int, np.integer)) and 0 <= int(value) < 2**61 and int(value) != DIM
    except Exception:
        return False


dims = st.one_of(
    st.just(DIM), st.sampled_from([2**62, 2**64 - 1, 2**61 + 3, -1, 2**64]), junk.filter(lambda v: not is_small_dimension(v))
)
ks = st.one_of(st.integers(0, 50), wide_int, junk)
entry = st.one_of(
    st.tuples(texts, st.sampled_from(KNOWN_IDS)),
    st.tuples(texts, wide_int),
    st.tuples(junk_scalar, junk_scalar),
    st.tuples(texts),
    st.tuples(texts, small_int, small_int),
    junk_scalar,
)
entry_lists = st.one_of(st.lists(entry, max_size=5), junk)

PARAMETERS = {
    "store_data": {"data": data_lists, "identifiers": id_lists},
    "get_data": {"identifiers": id_lists},
    "delete_data": {"identifiers": id_lists},
    "get_data_count": {},
    "store_flat_vectors": {"data": vector_data, "identifiers": id_lists},
    "delete_flat_vectors": {"identifiers": id_lists, "dim": dims},
    "compact_vectors": {"dim": dims},
    "search_flat": {"query_vector": queries, "filter_obj": st.one_of(st.none(), junk), "k": ks},
    "batch_index_insert": {"entries": entry_lists},
    "batch_index_delete": {"entries": entry_lists},
    "get_ids_from_filter": {"filter_tree": st.one_of(junk, st.tuples(small_int, texts, texts))},
}
METHODS = [name for name in PARAMETERS if hasattr(tarnu_vec.TarnuVec, name)]


CALL_SHAPES = ["positional", "keywords", "mixed", "too many", "too few", "unknown keyword"]


@st.composite
def calls(draw):
    """(method name, call shape, positional arguments, keyword arguments)."""
    name = draw(st.sampled_from(METHODS))
    parameters = PARAMETERS[name]
    values = {p: draw(strategy) for p, strategy in parameters.items()}
    shape = draw(st.sampled_from(CALL_SHAPES))
    names = list(parameters)
    if shape == "positional":
        return name, shape, [values[p] for p in names], {}
    if shape == "keywords":
        return name, shape, [], values
    if shape == "mixed":
        cut = draw(st.integers(0, len(names)))
        return name, shape, [values[p] for p in names[:cut]], {p: values[p] for p in names[cut:]}
    if shape == "too many":
        return name, shape, [values[p] for p in names] + [draw(junk)], {}
    if shape == "too few":
        return name, shape, [values[p] for p in names[:-1]], {}
    return name, shape, [values[p] for p in names], {draw(st.sampled_from(["ids", "x", "self"] + names)): 1}


# Every kind of input (each method, each call shape, each outcome) is to be
# tried in at least one example of 50, so that none is left untried by a
# strategy that stopped drawing it; a run of fewer than 50 examples plans none.
PLANNED_PER_KIND = EXAMPLES // 50


def assert_tried_as_planned(tried, kinds):
    short = {kind: tried[kind] for kind in kinds if tried[kind] < PLANNED_PER_KIND}
    assert not short, f"tried fewer than {PLANNED_PER_KIND} times: {short}; all tried: {dict(tried)}"


@pytest.fixture(scope="module")
def fuzzed_store(tmp_path_factory):
    store = tarnu_vec.TarnuVec(str(tmp_path_factory.mktemp("fuzz") / "db"), NUM_SHARDS, 1 << 28)
    store.store_data([f"object {i}" for i in KNOWN_IDS], KNOWN_IDS)
    if HAS_VECTORS:
        store.store_flat_vectors(np.arange(len(KNOWN_IDS) * DIM, dtype=np.float32).reshape(-1, DIM), KNOWN_IDS)
    if HAS_INDEX:
        store.batch_index_insert([(f"k:{i % 5}", i) for i in KNOWN_IDS])
    return store


def snapshot(store):
    """What the store answers to a fixed set of questions."""
    view = [store.get_data_count(), [pickle.dumps(obj) for obj in store.get_data(KNOWN_IDS)]]
    if HAS_VECTORS:
        view.append(ranked(store.search_flat(np.ones(DIM, dtype=np.float32), None, 10_000)))
    if HAS_FILTER:
        view.append(sorted(store.get_ids_from_filter((1, "", "~~~~")).to_list()))
    return view


def fault_is_documented(name, args, kwargs):
    """The two faults a caller can provoke with well-typed arguments."""
    bound = dict(zip(PARAMETERS[name], args), **kwargs)
    if name == "store_flat_vectors":
        data, ids = bound.get("data"), bound.get("identifiers")
        try:
            return data.ndim == 2 and data.dtype == np.float32 and len(list(ids)) > data.shape[0]
        except Exception:
            return False
    if name == "search_flat":  # a query of another length reads the pages at the wrong stride
        query = bound.get("query_vector")
        return isinstance(query, np.ndarray) and query.ndim == 1 and query.size != DIM
    return False


@FUZZ
@given(call=calls())
def bad_argument_calls(fuzzed_store, tried, call):
    name, shape, args, kwargs = call
    tried.update((name, shape))
    before = snapshot(fuzzed_store)
    try:
        getattr(fuzzed_store, name)(*args, **kwargs)
    except ARGUMENT_ERRORS:
        tried["refused"] += 1
        assert snapshot(fuzzed_store) == before
    except (pickle.PicklingError, AttributeError) as error:
        assert name == "store_data", repr(error)  # pickle's own errors pass through
        assert snapshot(fuzzed_store) == before
    except OSError as error:
        # Keys longer than LMDB takes: only the failing shard's part is refused.
        assert name in ("batch_index_insert", "batch_index_delete"), repr(error)
        assert str(error).startswith("LMDB: "), str(error)
    except BaseException as error:
        if not fault_exception_type(error):
            raise
        assert fault_is_documented(name, args, kwargs), f"fault for {name}{args}{kwargs}: {error}"
        assert snapshot(fuzzed_store) == before
    else:
        tried["accepted"] += 1
        snapshot(fuzzed_store)  # an accepted call leaves a store that still answers


def test_bad_arguments_raise_documented_errors_and_change_nothing(fuzzed_store):
    tried = Counter()
    bad_argument_calls(fuzzed_store, tried)
    assert_tried_as_planned(tried, METHODS)
    assert_tried_as_planned(tried, CALL_SHAPES)
    assert_tried_as_planned(tried, ["refused", "accepted"])


# -- filter trees ------------------------------------------------------------

TERM_ALPHABET = st.sampled_from(["a", "b", "a|b", "a:", "a:1", "a:10", "a:2", "b:x", "", "p", "\x7f", "é", "a:1|"])
tree_terms = st.one_of(TERM_ALPHABET, st.text(alphabet="ab:|p1", max_size=4))


def filter_trees(depth=4):
    leaf = st.one_of(
        st.tuples(st.just(0), tree_terms),
        st.tuples(st.just(1), tree_terms, tree_terms),
        st.tuples(st.just(0), tree_terms, junk_scalar),  # items after those read are ignored
        st.tuples(st.sampled_from([True, np.uint8(0), 0]), tree_terms, tree_terms),
    )
    bad_leaf = st.one_of(
        st.just(()),
        st.tuples(st.sampled_from([5, 255, 256, -1, 2**70, "0", 0.0, None])),
        st.tuples(st.sampled_from([0, 1]), st.one_of(st.binary(max_size=2), st.none(), st.just("\ud800"))),
        st.tuples(st.just(1), tree_terms),
        st.tuples(st.just(4)),
        st.lists(tree_terms, max_size=2),
        junk_scalar,
    )

    def extend(children):
        return st.one_of(
            st.tuples(st.sampled_from([2, 3]), st.lists(children, max_size=4)),
            st.tuples(st.just(4), children),
            st.tuples(st.sampled_from([2, 3]), st.tuples(children)),  # a tuple where a list belongs
        )

    return st.recursive(st.one_of(leaf, leaf, leaf, bad_leaf), extend, max_leaves=12)


index_entries = st.lists(st.tuples(TERM_ALPHABET, st.integers(-6, 6)), max_size=40)


def build_store(path, entries):
    store = tarnu_vec.TarnuVec(path, NUM_SHARDS, 1 << 26)
    store.batch_index_insert(entries)
    model = StoreModel()
    model.batch_index_insert(entries)
    # Records and pages share the key space with the index: ranges must pass over them.
    ids = list(range(-6, 7)) + [0x70, 0x7C]
    store.store_data(ids, ids)
    if HAS_VECTORS:
        rows = np.arange(len(ids) * DIM, dtype=np.float32).reshape(-1, DIM) / 8
        store.store_flat_vectors(rows, ids)
        model.store_flat_vectors(rows, ids)
    return store, model


@FUZZ
@given(entries=index_entries, trees=st.lists(filter_trees(), min_size=1, max_size=4))
def filter_tree_examples(tmp_path_factory, tried, entries, trees):
    store, model = build_store(str(tmp_path_factory.mktemp("filters") / "db"), entries)
    query = np.ones(DIM, dtype=np.float32)
    for tree in trees:
        try:
            expected = model.filter_ids(tree)
        except Exception as error:
            tried["refused"] += 1
            with pytest.raises(type(error)):
                store.get_ids_from_filter(tree)
            continue
        tried["negated" if expected.negated else "plain"] += 1
        result = store.get_ids_from_filter(tree)
        listed = result.to_list()
        assert sorted(listed) == sorted(expected.ids) and len(result) == len(expected.ids), tree
        if HAS_VECTORS:
            passing = [(i, v) for i, v in model.live_records() if (i in expected.ids) != expected.negated]
            assert ranked(store.search_flat(query, result, 1000)) == reference_hits(query, passing), tree
    del store


@pytest.mark.skipif(not HAS_FILTER, reason="filters not built yet")
def test_filter_trees_agree_with_a_reference_evaluator(tmp_path_factory):
    tried = Counter()
    filter_tree_examples(tmp_path_factory, tried)
    assert_tried_as_planned(tried, ["refused", "plain", "negated"])


@pytest.fixture
def recursion_limit():
    """Sets the interpreter's recursion limit for one test."""
    old_limit = sys.getrecursionlimit()
    yield sys.setrecursionlimit
    sys.setrecursionlimit(old_limit)


# A Term under n Nots is a tree of n + 1 levels: more levels than the recursion
# limit are refused with RecursionError, and every tree within it evaluates.
@pytest.mark.skipif(not HAS_FILTER, reason="filters not built yet")
@pytest.mark.parametrize(
    "depth, limit, refused",
    [
        (1, 1_000, False),
        (998, 1_000, False),
        (999, 1_000, False),
        (1_000, 1_000, True),
        (100_000, 1_000, True),
        (100_000, 100_001, False),
        (100_001, 100_001, True),
    ],
)
def test_deep_trees_evaluate_or_are_refused_by_the_recursion_limit(store_path, recursion_limit, depth, limit, refused):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS)
    store.batch_index_insert([("deep", 1)])
    tree = (0, "deep")
    for _ in range(depth):
        tree = (4, tree)
    recursion_limit(limit)
    if refused:
        with pytest.raises(RecursionError):
            store.get_ids_from_filter(tree)
        return
    result = store.get_ids_from_filter(tree)
    assert result.to_list() == [1] and len(result) == 1
    if HAS_VECTORS:
        # An odd number of Nots leaves the result negated: every identifier but 1.
        store.store_flat_vectors(np.ones((2, DIM), dtype=np.float32), [1, 2])
        passing = [ident for _, ident in store.search_flat(np.ones(DIM, dtype=np.float32), result, 10)]
        assert passing == ([2] if depth % 2 else [1])


def test_the_model_reads_nested_nots():
    assert parse_filter((4, (4, (0, "x")))) == ("not", ("not", ("term", b"x")))


@pytest.mark.skipif(not HAS_VECTORS, reason="vectors not built yet")
@pytest.mark.parametrize("wrong_dim", [2, 5, 10])
def test_a_refused_dimension_changes_no_shard(store_path, wrong_dim):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS)
    ids = list(range(-20, 20))
    store.store_flat_vectors(np.arange(len(ids) * DIM, dtype=np.float32).reshape(-1, DIM), ids)
    before = ranked(store.search_flat(np.ones(DIM, dtype=np.float32), k=1000))
    with pytest.raises(ValueError):
        store.delete_flat_vectors(ids, wrong_dim)
    assert ranked(store.search_flat(np.ones(DIM, dtype=np.float32), k=1000)) == before
