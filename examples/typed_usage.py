"""A typed program on tarnu_vec: every method, with lists, tuples, NumPy arrays and NumPy scalars.

The test suite runs it and checks it with `mypy --strict` against the installed stub.
"""

from __future__ import annotations

import tempfile
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt

import tarnu_vec

if TYPE_CHECKING:
    # Names of the stub only; the module itself has no such attributes.
    from tarnu_vec import FilterTree

DIM = 8


class Entry(NamedTuple):
    term: str
    identifier: int


def objects(store: tarnu_vec.TarnuVec) -> None:
    store.store_data([{"title": "first"}, ("a", "tuple"), 42], [1, 2, 3])
    store.store_data(("second", "third"), (4, np.int64(5)))
    store.store_data(np.array([1.5, 2.5]), np.array([6, 7], dtype=np.uint16))
    fetched: list[object] = store.get_data(range(1, 8))
    assert fetched[:5] == [{"title": "first"}, ("a", "tuple"), 42, "second", "third"]
    store.delete_data(np.arange(6, 8))
    assert store.get_data((6, 7)) == [None, None]
    count: int = store.get_data_count()
    assert count == 5


def vectors(store: tarnu_vec.TarnuVec) -> npt.NDArray[np.float32]:
    rng = np.random.default_rng(7)
    raw = rng.standard_normal((100, DIM))
    rows = (raw / np.linalg.norm(raw, axis=1, keepdims=True)).astype(np.float32)
    store.store_flat_vectors(rows, np.arange(100, 200))
    store.store_flat_vectors(np.ones((2, DIM), dtype=np.float32), [np.int64(300), 301])
    query: npt.NDArray[np.float32] = rows[3]
    hits: list[tuple[float, int]] = store.search_flat(query, k=np.int64(3))
    assert hits[0][1] == 103
    store.delete_flat_vectors([300, np.int32(301)], DIM)
    store.delete_flat_vectors(np.array([150]), np.uint8(DIM))
    removed: int = store.compact_vectors(np.int64(DIM))
    assert removed == 3
    return query


def index(store: tarnu_vec.TarnuVec, query: npt.NDArray[np.float32]) -> None:
    store.batch_index_insert([("color:red", i) for i in range(100, 150)])
    store.batch_index_insert(tuple(("color:blue", np.int64(i)) for i in range(150, 200)))
    store.batch_index_insert([Entry("size:s", 101), Entry("size:m", 102), ("size:l", np.uint64(103))])
    sizes: list[FilterTree] = [(0, f"size:{size}") for size in ("s", "m")]
    tree: FilterTree = (2, [(1, "color:", "color:s"), (3, sizes), (4, (0, "color:blue"))])
    selected: tarnu_vec.TarnuIterator = store.get_ids_from_filter(tree)
    assert sorted(selected.to_list()) == [101, 102] and len(selected) == 2
    blue_or_not_large = store.get_ids_from_filter((3, [(0, "color:blue"), (4, (2, [(0, "size:l")]))]))
    assert blue_or_not_large.to_list() == [103]  # a Not result lists the identifiers it leaves out
    hits = store.search_flat(query, filter_obj=selected, k=5)
    assert sorted(identifier for _, identifier in hits) == [101, 102]
    assert store.search_flat(query, None, 2) != []
    store.batch_index_delete([Entry("size:s", 101)])
    store.batch_index_delete((("size:m", np.int64(102)),))


def main() -> None:
    with tempfile.TemporaryDirectory() as base_path:
        store = tarnu_vec.TarnuVec(base_path, num_shards=np.int64(3), map_size=1 << 30)
        objects(store)
        query = vectors(store)
        index(store, query)
        store.close()
    print("typed usage: every call ran")


if __name__ == "__main__":
    main()
