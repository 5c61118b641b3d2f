import pytest
import tarnu_vec

from index_helpers import index_key, model_shard_for_term, shard_keys


@pytest.fixture
def one_shard(tmp_path):
    base = tmp_path / "db"
    return tarnu_vec.TarnuVec(str(base), num_shards=1, map_size=1 << 24), base


def stored(base, num_shards=1):
    return [item for items in shard_keys(base, num_shards).values() for item in items]


def test_keys_are_byte_exact(one_shard):
    store, base = one_shard
    assert store.batch_index_insert([("red", 1), ("red", -2), ("a|b", 5), ("", 7), ("x", -1)]) is None
    assert stored(base) == sorted(
        [
            (bytes.fromhex("7265647c0100000000000000"), b""),
            (bytes.fromhex("7265647cfeffffffffffffff"), b""),
            (bytes.fromhex("617c627c0500000000000000"), b""),
            (b"|" + bytes.fromhex("0700000000000000"), b""),
            (b"x|" + b"\xff" * 8, b""),
        ]
    )


def test_entries_of_a_term_share_a_shard_and_ids_span_terms(tmp_path):
    base = tmp_path / "db"
    store = tarnu_vec.TarnuVec(str(base), num_shards=7, map_size=1 << 20)
    store.batch_index_insert([("colour:red", n) for n in range(-50, 50)] + [("size:xl", 3)])
    keys = shard_keys(base, 7)
    red_shard = model_shard_for_term("colour:red", 7)
    assert len(keys[red_shard]) >= 100
    assert index_key("size:xl", 3) in {k for k, _ in keys[model_shard_for_term("size:xl", 7)]}


def test_repeats_and_absent_keys_are_no_failures(one_shard):
    store, base = one_shard
    store.batch_index_insert([("a", 1), ("a", 1)])
    store.batch_index_insert([("a", 1)])
    assert stored(base) == [(index_key("a", 1), b"")]
    store.batch_index_delete([("b", 2), ("a", 1), ("a", 1)])
    store.batch_index_delete([("a", 1)])
    assert stored(base) == []


def test_index_writes_leave_records_alone(one_shard):
    store, base = one_shard
    record_id = int.from_bytes(b"a|\x01\x00\x00\x00\x00\x00", "little")
    store.store_data(["kept"], [record_id])
    store.batch_index_insert([("a", 1)])
    store.batch_index_delete([("a", 1)])
    assert store.get_data([record_id]) == ["kept"]


def test_true_is_one_and_index_objects_convert(one_shard):
    class Index:
        def __index__(self):
            return 12

    store, base = one_shard
    store.batch_index_insert(entries=[("t", True), ("t", Index())])
    assert stored(base) == [(index_key("t", 1), b""), (index_key("t", 12), b"")]


def test_a_sequence_other_than_a_list_is_read(one_shard):
    class Term(str):
        pass

    class Pair(tuple):
        pass

    store, base = one_shard
    store.batch_index_insert(((Term("s"), 1), Pair(("s", 2))))
    assert [k for k, _ in stored(base)] == [index_key("s", 1), index_key("s", 2)]


@pytest.mark.parametrize(
    "bad,error,message",
    [
        ([["a", 1]], TypeError, "argument 'entries': 'list' object cannot be converted to 'tuple'"),
        ([("a", 1, 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([(b"a", 1)], TypeError, "argument 'entries': 'bytes' object cannot be converted to 'str'"),
        ([("a", 1.0)], TypeError, "argument 'entries': 'float' object cannot be interpreted as an integer"),
        ([("a", None)], TypeError, "argument 'entries': 'NoneType' object cannot be interpreted as an integer"),
        ([("a", 2**63)], OverflowError, None),
        ([("\ud800", 1)], UnicodeEncodeError, None),
        ({("a", 1)}, TypeError, "argument 'entries': 'set' object cannot be converted to 'Sequence'"),
        ("ab", TypeError, "argument 'entries': "),
    ],
)
@pytest.mark.parametrize("method", ["batch_index_insert", "batch_index_delete"])
def test_a_bad_entry_fails_the_whole_call(one_shard, method, bad, error, message):
    store, base = one_shard
    store.batch_index_insert([("keep", 1)])
    call = getattr(store, method)
    entries = [("before", 9)] + bad if isinstance(bad, list) else bad
    with pytest.raises(error) as caught:
        call(entries)
    if message is not None:
        assert str(caught.value) == message if not message.endswith(": ") else str(caught.value).startswith(message)
    assert stored(base) == [(index_key("keep", 1), b"")]


def test_an_iteration_error_passes_through(one_shard):
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")  # only a capacity hint: ignored

        def __getitem__(self, i):
            if i == 0:
                return ("a", 1)
            raise KeyError("gone")

    store, base = one_shard
    with pytest.raises(KeyError):
        store.batch_index_insert(Broken())
    assert stored(base) == []


def test_binding_errors(one_shard):
    store, _ = one_shard
    with pytest.raises(TypeError):
        store.batch_index_insert()
    with pytest.raises(TypeError):
        store.batch_index_delete([], entries=[])
    with pytest.raises(TypeError):
        store.batch_index_insert(items=[])


def test_a_term_past_the_key_limit_is_refused_before_anything_is_written(one_shard):
    store, base = one_shard
    longest = "t" * 502
    store.batch_index_insert([(longest, 1)])
    assert stored(base) == [(index_key(longest, 1), b"")]
    for too_long in ["t" * 503, "é" * 252]:
        with pytest.raises(ValueError, match="502"):
            store.batch_index_insert([("other", 2), (too_long, 3)])
        # Nothing can be stored under it: a delete or a Term filter of it finds nothing.
        assert store.batch_index_delete([(too_long, 3)]) is None
        assert store.get_ids_from_filter((0, too_long)).to_list() == []
    assert stored(base) == [(index_key(longest, 1), b"")]


def test_empty_lists_touch_nothing_even_without_shards(tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=0)
    assert store.batch_index_insert([]) is None
    assert store.batch_index_delete(()) is None


def test_a_full_map_raises_and_the_shard_keeps_none_of_the_call(tmp_path):
    base = tmp_path / "db"
    store = tarnu_vec.TarnuVec(str(base), num_shards=1, map_size=256 * 1024)
    store.batch_index_insert([("small", 1)])
    with pytest.raises(OSError, match="^LMDB: MDB_MAP_FULL"):
        store.batch_index_insert([("x" * 400, n) for n in range(5000)])
    assert stored(base) == [(index_key("small", 1), b"")]
    store.batch_index_insert([("small", 2)])  # the store goes on working
    assert len(stored(base)) == 2


def test_a_full_map_costs_only_the_failing_shard(tmp_path):
    base = tmp_path / "db"
    store = tarnu_vec.TarnuVec(str(base), num_shards=2, map_size=256 * 1024)
    big_term = next(t for t in (f"big{n}" + "x" * 400 for n in range(100)) if model_shard_for_term(t, 2) == 0)
    small_term = next(t for t in (f"small{n}" for n in range(100)) if model_shard_for_term(t, 2) == 1)
    with pytest.raises(OSError, match="^LMDB: "):
        store.batch_index_insert([(big_term, n) for n in range(5000)] + [(small_term, 1)])
    keys = shard_keys(base, 2)
    assert keys[0] == []
    assert keys[1] == [(index_key(small_term, 1), b"")]
