import tarnu_vec


def test_objects_round_trip(store):
    store.store_data([{"a": 1}, "x"], [1, -2])
    assert store.get_data([1, -2, 3]) == [{"a": 1}, "x", None]
    assert tarnu_vec.__all__ == ["TarnuVec", "TarnuIterator"]
