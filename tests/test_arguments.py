"""Binding and conversion of arguments, and the errors Python sees for bad calls."""

import pathlib

import pytest

from tarnu_vec import TarnuVec

NEW = "TarnuVec.__new__()"


@pytest.fixture
def base(tmp_path):
    return str(tmp_path / "db")


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, f"{NEW} missing 1 required positional argument: 'base_path'"),
        ((), {"num_shards": 1}, TypeError, f"{NEW} missing 1 required positional argument: 'base_path'"),
        (("B", 1, 2, 3), {}, TypeError, f"{NEW} takes from 1 to 3 positional arguments but 4 were given"),
        (("B",), {"shards": 1}, TypeError, f"{NEW} got an unexpected keyword argument 'shards'"),
        (("B",), {"base_path": "B"}, TypeError, f"{NEW} got multiple values for argument 'base_path'"),
        (("B", 1), {"num_shards": 1}, TypeError, f"{NEW} got multiple values for argument 'num_shards'"),
        (("B", None), {}, TypeError, "argument 'num_shards': 'NoneType' object cannot be interpreted as an integer"),
        (("B",), {"map_size": None}, TypeError, "argument 'map_size': 'NoneType' object cannot be interpreted as an integer"),
        (("B", 1.0), {}, TypeError, "argument 'num_shards': 'float' object cannot be interpreted as an integer"),
        (("B", -1), {}, OverflowError, "can't convert negative int to unsigned"),
        (("B", 1, -1), {}, OverflowError, "can't convert negative int to unsigned"),
        (("B", 2**64), {}, OverflowError, None),
        ((b"db",), {}, TypeError, "argument 'base_path': 'bytes' object"),
        ((pathlib.Path("db"),), {}, TypeError, "argument 'base_path': 'PosixPath' object"),
        ((None,), {}, TypeError, "argument 'base_path': 'NoneType' object"),
        # Conversions run in parameter order: the first bad one decides.
        ((b"db", -1, None), {}, TypeError, "argument 'base_path'"),
        (("B", -1, None), {}, OverflowError, None),
        # Binding comes before any conversion.
        ((b"db", 1, 2, 3), {}, TypeError, f"{NEW} takes from 1 to 3"),
    ],
)
def test_constructor_argument_errors(base, args, kwargs, error, message):
    args = tuple(base if a == "B" else a for a in args)
    kwargs = {k: base if v == "B" else v for k, v in kwargs.items()}
    with pytest.raises(error) as raised:
        TarnuVec(*args, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value).startswith(message)
    if error is OverflowError:
        assert not str(raised.value).startswith("argument")
    assert not pathlib.Path(base).exists()


def test_constructor_binds_by_keyword_and_uses_defaults_only_when_absent(tmp_path):
    store = TarnuVec(map_size=1 << 20, base_path=str(tmp_path / "a"), num_shards=2)
    assert sorted(p.name for p in (tmp_path / "a").iterdir()) == ["shard_0", "shard_1"]
    store = TarnuVec(str(tmp_path / "b"))
    assert len(list((tmp_path / "b").iterdir())) == 5
    # bool and objects with __index__ are integers.
    class Two:
        def __index__(self):
            return 2
    TarnuVec(str(tmp_path / "c"), Two(), map_size=True << 20)
    assert len(list((tmp_path / "c").iterdir())) == 2
    del store


def test_str_subclass_base_path(tmp_path):
    class Path(str):
        pass
    TarnuVec(Path(tmp_path / "db"), 1)
    assert (tmp_path / "db" / "shard_0" / "data.mdb").exists()


def test_base_path_that_cannot_be_encoded(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        TarnuVec(str(tmp_path) + "/\udcff")


@pytest.mark.parametrize("call", [lambda s: s.close(1), lambda s: s.close(x=1), lambda s: s.get_data_count(1)])
def test_no_argument_methods_refuse_arguments(one_shard_store, call):
    with pytest.raises(TypeError, match="takes no arguments|takes no keyword arguments"):
        call(one_shard_store)


GET = "TarnuVec.get_data()"
STORE = "TarnuVec.store_data()"


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("get_data", (), {}, f"{GET} missing 1 required positional argument: 'identifiers'"),
        ("get_data", ([1], [2]), {}, f"{GET} takes 1 positional arguments but 2 were given"),
        ("get_data", ([1],), {"identifiers": [2]}, f"{GET} got multiple values for argument 'identifiers'"),
        ("get_data", (), {"ids": [1]}, f"{GET} got an unexpected keyword argument 'ids'"),
        ("get_data", (), {"\udcff": [1]}, f"{GET} got an unexpected keyword argument '\udcff'"),
        ("store_data", ([1],), {}, f"{STORE} missing 1 required positional argument: 'identifiers'"),
        ("store_data", (), {}, f"{STORE} missing 2 required positional arguments: 'data' and 'identifiers'"),
        ("store_data", (), {"identifiers": [1]}, f"{STORE} missing 1 required positional argument: 'data'"),
        ("store_data", ([1], [1], [1]), {}, f"{STORE} takes 2 positional arguments but 3 were given"),
        ("delete_data", (), {}, "TarnuVec.delete_data() missing 1 required positional argument: 'identifiers'"),
        ("delete_data", ([1], 2), {}, "TarnuVec.delete_data() takes 1 positional arguments but 2 were given"),
    ],
)
def test_method_binding_errors(one_shard_store, method, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(one_shard_store, method)(*args, **kwargs)
    assert str(raised.value) == message


def test_methods_bind_by_keyword(one_shard_store):
    one_shard_store.store_data(identifiers=[4], data=["four"])
    assert one_shard_store.get_data(identifiers=[4]) == ["four"]
    one_shard_store.delete_data(identifiers=[4])
    assert one_shard_store.get_data([4]) == [None]


def generator():
    yield 1


@pytest.mark.parametrize(
    "identifiers, message",
    [
        ("12", "argument 'identifiers': "),
        ({1: 2}, "argument 'identifiers': 'dict' object cannot be converted to 'Sequence'"),
        ({1}, "argument 'identifiers': 'set' object cannot be converted to 'Sequence'"),
        (generator(), "argument 'identifiers': 'generator' object cannot be converted to 'Sequence'"),
        (7, "argument 'identifiers': 'int' object cannot be converted to 'Sequence'"),
        ([1, "x"], "argument 'identifiers': 'str' object cannot be interpreted as an integer"),
        ([1, 2.0], "argument 'identifiers': 'float' object cannot be interpreted as an integer"),
        ([None], "argument 'identifiers': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_identifier_list_type_errors(one_shard_store, identifiers, message):
    with pytest.raises(TypeError) as raised:
        one_shard_store.get_data(identifiers)
    assert type(raised.value) is TypeError
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("identifiers", [[2**63], [-(2**63) - 1], [0, 2**64]])
def test_identifier_out_of_range_is_overflow_without_prefix(one_shard_store, identifiers):
    with pytest.raises(OverflowError) as raised:
        one_shard_store.get_data(identifiers)
    assert not str(raised.value).startswith("argument")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "identifiers, read_as",
    [
        ([], []),
        ((), []),
        (range(3), [0, 1, 2]),
        (b"\x01\x02", [1, 2]),
        (bytearray(b"\x03"), [3]),
        ((5, -5), [5, -5]),
        ([True, -1], [1, -1]),
        ([Index(9)], [9]),
        ([-(2**63), 2**63 - 1], [-(2**63), 2**63 - 1]),
        (memoryview(b"\x04"), [4]),
    ],
)
def test_accepted_identifier_sequences(one_shard_store, identifiers, read_as):
    ids = list(range(-10, 11)) + [-(2**63), 2**63 - 1]
    one_shard_store.store_data([f"v{i}" for i in ids], ids)
    assert one_shard_store.get_data(identifiers) == [f"v{i}" for i in read_as]


def test_sequence_iteration_order_and_failing_length(one_shard_store):
    one_shard_store.store_data(["a", "b", "c"], [1, 2, 3])

    class Reordered(list):
        def __iter__(self):
            return iter([3, 1])

    class NoLength:
        def __getitem__(self, i):
            if i < 2:
                return i + 1
            raise IndexError

        def __len__(self):
            raise RuntimeError("length unknown")

    assert one_shard_store.get_data(Reordered([1, 2, 3])) == ["c", "a"]
    assert one_shard_store.get_data(NoLength()) == ["a", "b"]


class RaisingSequence:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return 1

    def __iter__(self):
        raise self.error


class TypeErrorSubclass(TypeError):
    pass


def test_iteration_errors_pass_through_the_rewrite(one_shard_store):
    inner = ValueError("inner")
    outer = TypeError("outer")
    outer.__cause__ = inner
    with pytest.raises(TypeError) as raised:
        one_shard_store.get_data(RaisingSequence(outer))
    assert str(raised.value) == "argument 'identifiers': outer"
    # The rewritten error takes over the first error's cause, not the first error.
    assert raised.value.__cause__ is inner

    with pytest.raises(TypeErrorSubclass, match="^sub$"):
        one_shard_store.get_data(RaisingSequence(TypeErrorSubclass("sub")))
    with pytest.raises(KeyError):
        one_shard_store.get_data(RaisingSequence(KeyError("k")))


@pytest.mark.parametrize(
    "data, identifiers, parameter",
    [
        ("ab", [1, 2], "data"),
        ([1, 2], "ab", "identifiers"),
        ("ab", "cd", "data"),
        (5, [1], "data"),
        ({1: 2}, [1, "x"], "data"),
        ([1], [1, "x"], "identifiers"),
    ],
)
def test_store_data_converts_data_first(one_shard_store, data, identifiers, parameter):
    with pytest.raises(TypeError, match=f"^argument '{parameter}': "):
        one_shard_store.store_data(data, identifiers)
    assert one_shard_store.get_data_count() == 0


def test_argument_error_leaves_store_unchanged(one_shard_store):
    one_shard_store.store_data(["kept"], [1])
    with pytest.raises(TypeError):
        one_shard_store.delete_data([1, "x"])
    with pytest.raises(OverflowError):
        one_shard_store.store_data(["new", "new"], [1, 2**63])
    assert one_shard_store.get_data([1, 2]) == ["kept", None]
