"""A first look at tarnu_vec: open a store in a temporary directory and use it."""

import os
import tempfile

import tarnu_vec

with tempfile.TemporaryDirectory() as base_path:
    store = tarnu_vec.TarnuVec(base_path, num_shards=3)
    print("shard directories:", sorted(os.listdir(base_path)))

    # Objects: any picklable value under a signed 64-bit identifier.
    store.store_data([{"title": "first"}, ["a", "list"], 42], [1, 2, -3])
    print("get_data([1, 2, -3, 7]):", store.get_data([1, 2, -3, 7]))
    store.delete_data([2])
    print("after delete_data([2]):", store.get_data([1, 2]))
    print("entries on disk:", store.get_data_count())
