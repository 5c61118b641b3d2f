"""The module's Python face: its definition, both classes and initialisation."""

import ctypes
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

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


# Two faults in a fresh process: a vector call with more identifiers than rows.
TWO_FAULTS = """
import numpy as np, sys, tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 2)
for _ in range(2):
    try:
        store.store_flat_vectors(np.ones((1, 4), dtype=np.float32), [1, 2])
    except BaseException:
        pass
"""
HINT = "tarnu_vec: set TARNU_VEC_BACKTRACE=1 to print a backtrace with each fault report"
ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("variable, backtraces", [(None, False), ("0", False), ("", False), ("1", True)])
def test_fault_reports_name_the_source_from_the_project_root_and_hint_only_without_backtraces(
        tmp_path, variable, backtraces):
    env = {k: v for k, v in os.environ.items() if k != "TARNU_VEC_BACKTRACE"}
    if variable is not None:
        env["TARNU_VEC_BACKTRACE"] = variable
    result = subprocess.run([sys.executable, "-c", TWO_FAULTS, str(tmp_path / "db")],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    places = re.findall(r"^tarnu_vec: thread '.*' \(\d+\) faulted at (.+):(\d+):$", result.stderr, re.MULTILINE)
    assert len(places) == 2 and places[0] == places[1]
    source, line = places[0]
    # Not the build machine's path: one from the project's root, of a file there.
    assert source.startswith("src/") and (ROOT / source).is_file(), source
    assert "raise_fault(" in (ROOT / source).read_text().splitlines()[int(line) - 1]  # the line that raised it
    assert result.stderr.count(HINT) == (0 if backtraces else 1)
    assert ("tarnu_vec.abi3.so(" in result.stderr) == backtraces
