"""A first look at tarnu_vec: objects, vectors, the term index and a filtered search."""

import os
import tempfile

import numpy as np

import tarnu_vec

with tempfile.TemporaryDirectory() as base_path:
    store = tarnu_vec.TarnuVec(base_path, num_shards=3)
    print("shard directories:", sorted(os.listdir(base_path)))

    # Objects: any picklable value under a signed 64-bit identifier.
    store.store_data([{"title": "first"}, ["a", "list"], 42], [1, 2, -3])
    print("get_data([1, 2, -3, 7]):", store.get_data([1, 2, -3, 7]))
    store.delete_data([2])
    print("after delete_data([2]):", store.get_data([1, 2]))

    # Vectors: exact dot-product search over every stored vector.
    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((1000, 16)).astype(np.float32)
    store.store_flat_vectors(vectors, range(1000))
    query = vectors[7]
    print("search_flat, 3 best:", store.search_flat(query, k=3))

    # The term index and a filter tree: even identifiers that are not multiples of 4.
    store.batch_index_insert([("parity:even", i) for i in range(0, 1000, 2)])
    store.batch_index_insert([("by4:yes", i) for i in range(0, 1000, 4)])
    selected = store.get_ids_from_filter((2, [(0, "parity:even"), (4, (0, "by4:yes"))]))
    print("filter selects", len(selected), "identifiers")
    print("filtered search, 3 best:", store.search_flat(query, filter_obj=selected, k=3))

    # Deleting vectors marks them; compaction reclaims the space.
    store.delete_flat_vectors([7], 16)
    print("removed by compaction:", store.compact_vectors(16))
    print("entries on disk:", store.get_data_count())
