"""A typed caller of tarnu_vec, checked with mypy by the test suite."""

import tempfile

import numpy as np

import tarnu_vec


def tour(base_path: str) -> list[tuple[float, int]]:
    store = tarnu_vec.TarnuVec(base_path, num_shards=2)
    store.store_data([{"a": 1}], [1])
    objects: list[object] = store.get_data([1, 2])
    count: int = store.get_data_count()
    store.store_flat_vectors(np.ones((2, 4), dtype=np.float32), [1, 2])
    store.batch_index_insert([("color:red", 1)])
    selected: tarnu_vec.TarnuIterator = store.get_ids_from_filter((2, [(0, "color:red"), (4, (0, "x"))]))
    ids: list[int] = selected.to_list()
    assert len(selected) == len(ids) and count >= 0 and len(objects) == 2
    removed: int = store.compact_vectors(4)
    assert removed >= 0
    store.close()
    return store.search_flat(np.ones(4, dtype=np.float32), filter_obj=selected, k=5)


if __name__ == "__main__":
    print(tour(tempfile.mkdtemp()))
