import random

import pytest
import tarnu_vec

from index_helpers import index_key, model_shard_for_term, raises_fault, shard_keys

BLOCK_BOUNDARIES = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 191, 192]


def terms_of_every_length():
    rng = random.Random(20251215)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789:|-_ é€"
    terms = set()
    for length in range(0, 300):
        terms.add("".join(rng.choice(alphabet) for _ in range(length)))
    for length in BLOCK_BOUNDARIES:
        for _ in range(8):
            # Exactly `length` UTF-8 bytes, ASCII only.
            terms.add("".join(rng.choice("abcxyz019") for _ in range(length)))
    return sorted(terms)


@pytest.mark.parametrize("num_shards", [61, 16])
def test_every_entry_lies_on_the_shard_of_its_digest(tmp_path, num_shards):
    # A digest that differs from RFC 1321 for some length sends that term to
    # another shard (with 61 shards a wrong digest matches 1 time in 61).
    base = tmp_path / "db"
    store = tarnu_vec.TarnuVec(str(base), num_shards=num_shards, map_size=1 << 24)
    terms = terms_of_every_length()
    store.batch_index_insert([(term, n) for n, term in enumerate(terms)])
    where = {key: shard for shard, items in shard_keys(base, num_shards).items() for key, _ in items}
    assert len(where) == len(terms)
    for n, term in enumerate(terms):
        assert where[index_key(term, n)] == model_shard_for_term(term, num_shards), (len(term.encode()), term)


ROUTES = {
    # term: {num_shards: shard}
    "abc": {1: 0, 2: 0, 3: 1, 4: 2, 5: 0, 7: 0, 16: 2},
    "hello": {1: 0, 2: 0, 3: 1, 4: 2, 5: 4, 7: 4, 16: 2},
    "": {5: 1, 16: 14},
    "é": {5: 0, 16: 15},
}


@pytest.mark.parametrize("term,num_shards,shard", [(t, n, s) for t, r in ROUTES.items() for n, s in r.items()])
def test_known_routes(tmp_path, term, num_shards, shard):
    assert model_shard_for_term(term, num_shards) == shard
    base = tmp_path / "db"
    store = tarnu_vec.TarnuVec(str(base), num_shards=num_shards, map_size=1 << 20)
    store.batch_index_insert([(term, 3), (term, -9)])
    keys = shard_keys(base, num_shards)
    assert [k for k, _ in keys[shard]] == sorted([index_key(term, 3), index_key(term, -9)])
    assert sum(len(items) for items in keys.values()) == 2
    # Insert, lookup and delete meet on that shard.
    assert sorted(store.get_ids_from_filter((0, term)).to_list()) == [-9, 3]
    store.batch_index_delete([(term, 3)])
    assert shard_keys(base, num_shards)[shard] == [(index_key(term, -9), b"")]


@pytest.mark.parametrize("method", ["batch_index_insert", "batch_index_delete"])
def test_no_shards_is_a_fault_for_any_entry(tmp_path, method):
    store = tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=0)
    getattr(store, method)([])  # nothing to route
    with raises_fault("remainder"):
        getattr(store, method)([("a", 1)])
    assert not (tmp_path / "db").exists() or not any((tmp_path / "db").iterdir())
