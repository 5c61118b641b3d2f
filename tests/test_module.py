"""The module's Python face: its definition, both classes and initialisation."""

import ctypes
import inspect

import pytest

import tarnu_vec
from tarnu_vec import TarnuIterator, TarnuVec

# Every method of TarnuVec with its text signature, in method-table order.
METHOD_SIGNATURES = [
    ("close", "($self)"),
    ("get_ids_from_filter", "($self, filter_tree)"),
    ("search_flat", "($self, query_vector, filter_obj=None, k=10)"),
    ("store_flat_vectors", "($self, data, identifiers)"),
    ("delete_flat_vectors", "($self, identifiers, dim)"),
    ("batch_index_insert", "($self, entries)"),
    ("batch_index_delete", "($self, entries)"),
    ("store_data", "($self, data, identifiers)"),
    ("get_data", "($self, identifiers)"),
    ("delete_data", "($self, identifiers)"),
    ("get_data_count", "($self)"),
    ("compact_vectors", "($self, dim)"),
]
RECORD_METHODS = {"close", "store_data", "get_data", "delete_data", "get_data_count"}


def test_module_namespace():
    assert tarnu_vec.__all__ == ["TarnuVec", "TarnuIterator"]
    assert type(tarnu_vec.__all__) is list
    assert tarnu_vec.__doc__ == ""
    public = {name for name in vars(tarnu_vec) if not name.startswith("__")}
    assert public == {"TarnuVec", "TarnuIterator"}


@pytest.mark.parametrize("cls, name", [(TarnuVec, "TarnuVec"), (TarnuIterator, "TarnuIterator")])
def test_class_names(cls, name):
    assert cls.__module__ == "tarnu_vec"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    # No instance dictionary and no weak references.
    assert "__dict__" not in dir(cls) and cls.__weakrefoffset__ == 0


def test_instances_carry_no_gc_support_or_items(store):
    import gc

    assert TarnuVec.__itemsize__ == TarnuIterator.__itemsize__ == 0
    assert not gc.is_tracked(store)
    assert not hasattr(store, "__dict__")
    with pytest.raises(AttributeError):
        store.anything = 1


def test_store_class_signature_and_doc():
    assert TarnuVec.__text_signature__ == "(base_path, num_shards=5, map_size=200000000000)"
    assert str(inspect.signature(TarnuVec)) == "(base_path, num_shards=5, map_size=200000000000)"
    assert not TarnuVec.__doc__


def test_iterator_class_has_no_doc():
    assert TarnuIterator.__doc__ is None
    assert TarnuIterator.__text_signature__ is None
    assert TarnuIterator.to_list.__text_signature__ == "($self)"
    assert TarnuIterator.to_list.__doc__ is None


def test_method_signatures_in_table_order():
    present = [name for name in vars(TarnuVec) if name in dict(METHOD_SIGNATURES)]
    expected_order = [name for name, _ in METHOD_SIGNATURES if name in present]
    assert present == expected_order
    assert RECORD_METHODS <= set(present)
    for name, signature in METHOD_SIGNATURES:
        if name in present:
            method = getattr(TarnuVec, name)
            assert method.__text_signature__ == signature, name
            assert method.__doc__ is None, name


@pytest.mark.parametrize("cls", [TarnuVec, TarnuIterator])
def test_subclassing_is_refused(cls):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (cls,), {})


@pytest.mark.parametrize(
    "call",
    [
        lambda: TarnuIterator(),
        lambda: TarnuIterator(1, 2),
        lambda: TarnuIterator(ids=[1]),
        lambda: TarnuIterator.__new__(TarnuIterator),
        lambda: TarnuIterator.__new__(TarnuIterator, [1], negated=True),
    ],
)
def test_iterator_cannot_be_constructed(call):
    with pytest.raises(TypeError) as raised:
        call()
    assert raised.value.args == ("No constructor defined",)


def test_second_initialisation_raises_import_error():
    library = ctypes.PyDLL(tarnu_vec.__file__)
    init = library.PyInit_tarnu_vec
    init.restype = ctypes.py_object
    with pytest.raises(ImportError, match="once"):
        init()
    # The module in use is untouched.
    assert tarnu_vec.__all__ == ["TarnuVec", "TarnuIterator"]


def test_fault_exception_is_a_base_exception_outside_the_module(tmp_path):
    store = TarnuVec(str(tmp_path / "db"), num_shards=0)
    with pytest.raises(BaseException) as raised:
        store.get_data([1])
    fault_type = type(raised.value)
    assert fault_type.__bases__ == (BaseException,)
    assert not issubclass(fault_type, Exception)
    assert fault_type not in vars(tarnu_vec).values()
    assert fault_type.__doc__ and "BaseException" in fault_type.__doc__
    assert len(raised.value.args) == 1 and isinstance(raised.value.args[0], str)
