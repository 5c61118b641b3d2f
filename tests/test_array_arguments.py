"""Array arguments are read through their buffers, as they are once every
other argument has been converted: attributes that a subtype overrides, and
Python code that resizes the array while a later argument is converted, cannot
make the module read anything but the array's memory."""
import numpy as np
import pytest

from vector_shard_files import f32, open_store, raises_fault, record_bytes, shard_items, shard_pages


def claiming(array, **attributes):
    """A view of the array whose class answers the given attributes with lies."""
    lying = type("Lying", (np.ndarray,), {name: property(lambda self, v=v: v) for name, v in attributes.items()})
    return array.view(lying)


class ResizingIndex:
    """An integer whose conversion first runs `effect`."""

    def __init__(self, value, effect):
        self.value, self.effect = value, effect

    def __index__(self):
        self.effect()
        return self.value


def store_call(store, array, effect=lambda: None):
    store.store_flat_vectors(array, [0, ResizingIndex(1, effect)])


def search_call(store, array, effect=lambda: None):
    return store.search_flat(array, None, ResizingIndex(10, effect))


@pytest.mark.parametrize(
    "call, array, message",
    [
        (store_call, claiming(f32([1, 2, 3, 4]), ndim=2), "argument 'data': dimensionality mismatch:\n from=1, to=2"),
        (search_call, claiming(f32(1), ndim=1), "argument 'query_vector': dimensionality mismatch:\n from=0, to=1"),
        (
            store_call,
            claiming(np.zeros((2, 2)), dtype=np.dtype(np.float32)),
            "argument 'data': type mismatch:\n from=float64, to=float32",
        ),
        (
            search_call,
            claiming(np.zeros(2), dtype=np.dtype(np.float32)),
            "argument 'query_vector': type mismatch:\n from=float64, to=float32",
        ),
        # No buffer form at all: the checks read ndarray's own attributes.
        (
            store_call,
            claiming(np.zeros(2, "M8[s]"), ndim=2),
            "argument 'data': dimensionality mismatch:\n from=1, to=2",
        ),
        (
            search_call,
            np.zeros(2, "m8[s]"),
            "argument 'query_vector': type mismatch:\n from=timedelta64[s], to=float32",
        ),
    ],
)
def test_overridden_attributes_do_not_pass_the_checks(tmp_path, call, array, message):
    store = open_store(tmp_path)
    with pytest.raises(TypeError) as caught:
        call(store, array)
    assert str(caught.value) == message
    assert shard_items(tmp_path, 0) == []


def test_overridden_attributes_do_not_change_what_is_read(tmp_path):
    store = open_store(tmp_path)
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    store.store_flat_vectors(claiming(data, ndim=3, shape=(1000, 3), strides=(4000, 4)), [0, 1])
    assert shard_pages(tmp_path, 0) == {0: record_bytes(0, data[0]) + record_bytes(1, data[1])}
    fault = raises_fault(lambda: store.store_flat_vectors(claiming(data, shape=(3, 3)), [0, 1, 2]))
    assert "row" in str(fault)
    query = claiming(f32([1, 0, 2]), ndim=0, shape=(1,), size=1)
    assert search_call(store, query) == [(13.0, 1), (4.0, 0)]


@pytest.mark.parametrize("rows, grown_rows", [(2, 100_000), (100_000, 400_000)])
def test_arrays_resized_while_a_later_argument_is_converted_are_read_as_they_are_then(tmp_path, rows, grown_rows):
    store = open_store(tmp_path)
    data = np.random.default_rng(1).standard_normal((rows, 4)).astype(np.float32)
    kept = data[:2].copy()
    store_call(store, data, lambda: data.resize((grown_rows, 4), refcheck=False))  # to new memory
    assert shard_pages(tmp_path, 0) == {0: record_bytes(0, kept[0]) + record_bytes(1, kept[1])}

    query = np.ones(4, dtype=np.float32)

    def move_query():
        query.resize(400_000, refcheck=False)
        query.resize(4, refcheck=False)
        query[:] = [1, 0, 0, 2]

    expected = sorted(((float(row[0] + np.float32(2) * row[3]), i) for i, row in enumerate(kept)), reverse=True)
    assert search_call(store, query, move_query) == expected


def resize(shape):
    return lambda array: array.resize(shape, refcheck=False)


def retype(dtype):
    return lambda array: setattr(array, "dtype", dtype)


@pytest.mark.parametrize(
    "call, shape, change, message",
    [
        (store_call, (2, 2), resize(4), "argument 'data': dimensionality mismatch:\n from=1, to=2"),
        (store_call, (2, 2), retype(np.int32), "argument 'data': type mismatch:\n from=int32, to=float32"),
        (search_call, 4, resize((2, 2)), "argument 'query_vector': dimensionality mismatch:\n from=2, to=1"),
        (search_call, 4, retype(np.float16), "argument 'query_vector': type mismatch:\n from=float16, to=float32"),
    ],
)
def test_arrays_changed_while_a_later_argument_is_converted_are_checked_again(tmp_path, call, shape, change, message):
    store = open_store(tmp_path)
    array = np.zeros(shape, np.float32)
    with pytest.raises(TypeError) as caught:
        call(store, array, lambda: change(array))
    assert str(caught.value) == message
    assert shard_items(tmp_path, 0) == []


def test_more_identifiers_than_rows_fault_before_their_records_are_reserved(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    one_row = np.broadcast_to(np.float32(1), (1, 1 << 28))  # rows of 1 GiB, without the memory
    assert "row" in str(raises_fault(lambda: store.store_flat_vectors(one_row, range(4096))))
    assert shard_items(tmp_path, 0) == [] and shard_items(tmp_path, 1) == []
