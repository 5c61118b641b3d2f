import collections
import sys

import pytest
import tarnu_vec

A, B = (0, "a"), (0, "b")


@pytest.fixture
def store(tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=2, map_size=1 << 20)
    store.batch_index_insert([("a", 1), ("a", 2), ("b", 2), ("b", 3)])
    return store


def ids(store, tree):
    return sorted(store.get_ids_from_filter(tree).to_list())


NOT_TUPLE = "object cannot be converted to 'tuple'"
OVERFLOW = "out of range integral type conversion attempted"

MALFORMED = [
    ([0, "a"], TypeError, "'list' " + NOT_TUPLE),
    ("a", TypeError, "'str' " + NOT_TUPLE),
    (None, TypeError, "'NoneType' " + NOT_TUPLE),
    ((), IndexError, "tuple index out of range"),
    (("0", "a"), TypeError, "'str' object cannot be interpreted as an integer"),
    ((0.0, "a"), TypeError, "'float' object cannot be interpreted as an integer"),
    ((None, "a"), TypeError, None),
    ((256, "a"), OverflowError, OVERFLOW),
    ((-1, "a"), OverflowError, OVERFLOW),
    ((2**70, "a"), OverflowError, None),
    ((5, "a"), ValueError, "Invalid OpCode"),
    ((255, "a"), ValueError, "Invalid OpCode"),
    ((0,), IndexError, "tuple index out of range"),
    ((0, b"a"), TypeError, "'bytes' object cannot be converted to 'str'"),
    ((0, 1), TypeError, "'int' object cannot be converted to 'str'"),
    ((0, "\ud800"), UnicodeEncodeError, None),
    ((1, "a"), IndexError, "tuple index out of range"),
    ((1, 5), TypeError, "'int' object cannot be converted to 'str'"),
    ((1, "a", None), TypeError, "'NoneType' object cannot be converted to 'str'"),
    ((2,), IndexError, "tuple index out of range"),
    ((2, (0, "a")), TypeError, "'tuple' object cannot be converted to 'list'"),
    ((3, "ab"), TypeError, "'str' object cannot be converted to 'list'"),
    ((2, [[0, "a"]]), TypeError, "'list' " + NOT_TUPLE),
    ((4,), IndexError, "tuple index out of range"),
    ((4, [0, "a"]), TypeError, "'list' " + NOT_TUPLE),
    ((2, [A, (9, "b"), "junk"]), ValueError, "Invalid OpCode"),  # 'junk' never examined
    ((3, [A, (4, (2, [B, ()]))]), IndexError, None),
    ((2, [(0, 1), (9, "b")]), TypeError, "'int' object cannot be converted to 'str'"),  # first error wins
]


@pytest.mark.parametrize("tree,error,message", MALFORMED)
def test_malformed_trees(store, tree, error, message):
    with pytest.raises(error) as caught:
        store.get_ids_from_filter(tree)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message  # no "argument ..." prefix
    assert ids(store, A) == [1, 2]  # no borrow left behind


def test_items_after_those_read_are_never_looked_at(store):
    Node = collections.namedtuple("Node", "op operand")
    assert ids(store, (0, "a", "ignored", 7)) == [1, 2]
    assert ids(store, (4, (4, A), object(), None)) == [1, 2]
    assert ids(store, (True, "a", "b")) == [1, 2]  # True is op 1, a Range
    assert ids(store, Node(3, [Node(0, "b")])) == [2, 3]
    assert store.get_ids_from_filter(filter_tree=(2, [A, B])).to_list() == [2]


def test_the_children_walk_uses_the_shorter_of_the_starting_and_current_lengths(store):
    class GrowingOp:
        def __index__(self):
            children.append((9, "never read"))
            return 0

    children = [(GrowingOp(), "a"), B]
    assert ids(store, (3, children)) == [1, 2, 3]
    assert len(children) == 3

    class ShrinkingOp:
        def __index__(self):
            del children[1:]
            return 0

    children = [(ShrinkingOp(), "b"), (9, "never read"), (9, "never read")]
    assert ids(store, (3, children)) == [2, 3]


def test_a_failed_parse_keeps_no_reference(store):
    sentinel_list = [A, B]
    tree = (2, [(3, sentinel_list), (4, (2, [A, (7, "bad")]))])
    before = sys.getrefcount(sentinel_list)
    for _ in range(3):
        with pytest.raises(ValueError):
            store.get_ids_from_filter(tree)
    assert sys.getrefcount(sentinel_list) == before


def test_a_tree_deeper_than_the_recursion_limit_is_refused(store):
    deep = A
    for _ in range(100_000):
        deep = (4, deep)
    with pytest.raises(RecursionError):
        store.get_ids_from_filter(deep)
    with pytest.raises(RecursionError):
        store.get_ids_from_filter((2, [B, deep]))
    shallow = A
    for _ in range(sys.getrecursionlimit() - 1):
        shallow = (4, shallow)
    assert len(store.get_ids_from_filter(shallow)) == 2


def test_missing_filter_argument(store):
    with pytest.raises(TypeError):
        store.get_ids_from_filter()
    with pytest.raises(TypeError):
        store.get_ids_from_filter(A, A)
