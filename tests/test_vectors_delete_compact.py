import numpy as np
import pytest

import tarnu_vec
from vector_shard_files import (
    MAP_SIZE,
    TOMBSTONE,
    TOMBSTONE_BYTES,
    f32,
    open_store,
    page_key,
    page_records,
    record_bytes,
    record_key,
    shard_items,
    shard_pages,
    write_items,
)


def ramp(rows, dim=2):
    return np.arange(rows * dim, dtype=np.float32).reshape(rows, dim)


def all_items(path, num_shards):
    return [shard_items(path, s) for s in range(num_shards)]


# Keys that begin with "p" but are not pages, placed among and after the pages.
FOREIGN_ITEMS = [
    (b"pear|" + record_key(1), b""),
    (b"p\x00\x00\x00\x00\x01|" + record_key(2), b""),
    (b"p\xff\xff\xff\xff|" + record_key(3), b""),
    (b"p", b"\x00" * 16),
]


@pytest.fixture
def mixed_store(tmp_path):
    """One shard: 300 vectors of dim 2 (pages 0 and 1), the object of
    identifier 112 and index-like keys beginning with "p"."""
    write_items(tmp_path, 0, FOREIGN_ITEMS)
    store = open_store(tmp_path)
    store.store_data(["object 112"], [112])
    store.store_flat_vectors(ramp(300), range(300))
    return store


def test_tombstones_are_written_in_place(tmp_path, mixed_store):
    before = dict(shard_items(tmp_path, 0))
    mixed_store.delete_flat_vectors([5, 260, 999], 2)
    after = dict(shard_items(tmp_path, 0))
    assert after.keys() == before.keys()
    for number, deleted in ((0, [5]), (1, [260 - 256])):
        old, new = before[page_key(number)], after[page_key(number)]
        assert len(new) == len(old)
        expected = bytearray(old)
        for position in deleted:
            expected[position * 16 : position * 16 + 8] = TOMBSTONE_BYTES
        assert new == bytes(expected)
    for key, value in FOREIGN_ITEMS + [(record_key(112), None)]:
        assert after[key] == before[key]


def test_deleting_twice_or_the_tombstone_changes_nothing(tmp_path, mixed_store):
    mixed_store.delete_flat_vectors([7], 2)
    snapshot = shard_items(tmp_path, 0)
    mixed_store.delete_flat_vectors([7], 2)
    mixed_store.delete_flat_vectors([TOMBSTONE], 2)
    mixed_store.delete_flat_vectors([], 2)
    assert shard_items(tmp_path, 0) == snapshot
    assert mixed_store.get_data([112]) == ["object 112"]


def test_identifiers_are_looked_for_in_every_shard(tmp_path):
    store = open_store(tmp_path, num_shards=3)
    store.store_flat_vectors(ramp(3), [1, 2, 3])
    # Written directly into shard 0, where routing would never send identifier 1.
    del store  # closes the shards, so they can be written directly
    write_items(tmp_path, 0, [(page_key(1), record_bytes(1, [5.0, 5.0]))])
    store2 = open_store(tmp_path, num_shards=3)
    store2.delete_flat_vectors([1], 2)
    assert shard_pages(tmp_path, 0)[1][:8] == TOMBSTONE_BYTES
    assert shard_pages(tmp_path, 1)[0][:8] == TOMBSTONE_BYTES
    assert store2.search_flat(f32([1, 1])) == [(9.0, 3), (5.0, 2)]


def test_repeated_identifier_loses_every_record_and_counts_twice(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(ramp(4), [8, 9, 8, 10])
    store.delete_flat_vectors([8, 8], 2)
    assert sorted(i for _, i in store.search_flat(f32([1, 1]))) == [9, 10]
    assert store.compact_vectors(2) == 2
    assert store.compact_vectors(2) == 0
    assert page_records(shard_pages(tmp_path, 0)[0], 2) == [(10, ramp(4)[3].tobytes())]


def test_compaction_keeps_live_records_in_order_and_removes_empty_pages(tmp_path, mixed_store):
    data = ramp(300)
    mixed_store.delete_flat_vectors([0, 2, 255] + list(range(256, 300)), 2)
    assert mixed_store.compact_vectors(2) == 47
    items = dict(shard_items(tmp_path, 0))
    assert page_key(1) not in items
    live = [i for i in range(256) if i not in (0, 2, 255)]
    assert items[page_key(0)] == b"".join(record_bytes(i, data[i]) for i in live)
    for key, value in FOREIGN_ITEMS:
        assert items[key] == value
    assert mixed_store.get_data([112]) == ["object 112"]
    # Appends continue the greatest page that remains, page 0, to 256 records.
    mixed_store.store_flat_vectors(ramp(5), [1000, 1001, 1002, 1003, 1004])
    pages = shard_pages(tmp_path, 0)
    assert sorted(pages) == [0, 1]
    assert [i for i, _ in page_records(pages[0], 2)][-3:] == [1000, 1001, 1002]
    assert [i for i, _ in page_records(pages[1], 2)] == [1003, 1004]


def test_append_after_a_gap_continues_the_greatest_page(tmp_path):
    store = open_store(tmp_path)
    store.store_flat_vectors(ramp(600, 1), range(600))  # pages 0, 1 (full), 2 (88)
    store.delete_flat_vectors(list(range(512, 600)) + list(range(256, 262)), 1)
    assert store.compact_vectors(1) == 94
    store.store_flat_vectors(ramp(10, 1), range(1000, 1010))
    pages = shard_pages(tmp_path, 0)
    assert {n: len(p) // 12 for n, p in pages.items()} == {0: 256, 1: 256, 2: 4}


def test_search_never_returns_a_deleted_identifier(tmp_path):
    rng = np.random.default_rng(1)
    data = rng.standard_normal((2000, 16)).astype(np.float32)
    store = open_store(tmp_path, num_shards=3)
    store.store_flat_vectors(data, range(2000))
    deleted = set(rng.choice(2000, 700, replace=False).tolist())
    store.delete_flat_vectors(sorted(deleted), 16)
    hits = store.search_flat(data[0], k=2000)
    assert {i for _, i in hits} == set(range(2000)) - deleted
    store.compact_vectors(16)
    assert store.search_flat(data[0], k=2000) == hits


@pytest.mark.parametrize("call", ["delete", "compact", "search"])
def test_wrong_dimension_raises_and_changes_no_byte(tmp_path, call):
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(ramp(6, 3), range(6))  # 20-byte records in both shards
    store.delete_flat_vectors([0, 1], 3)
    before = all_items(tmp_path, 2)
    with pytest.raises(ValueError, match="do not match the dimension"):
        if call == "delete":
            store.delete_flat_vectors([2, 3], 2)
        elif call == "compact":
            store.compact_vectors(2)
        else:
            store.search_flat(f32([1, 1]))
    assert all_items(tmp_path, 2) == before


SMALLER_DIMENSION_CALLS = {
    "store": lambda store, dim: store.store_flat_vectors(np.ones((1, dim), dtype=np.float32), [7]),
    "delete": lambda store, dim: store.delete_flat_vectors([1, 2], dim),
    "compact": lambda store, dim: store.compact_vectors(dim),
    "search": lambda store, dim: store.search_flat(np.ones(dim, dtype=np.float32)),
}


@pytest.mark.parametrize("dim", [0, 1])
@pytest.mark.parametrize("call", SMALLER_DIMENSION_CALLS)
def test_a_smaller_dimension_whose_records_divide_the_pages_is_refused(tmp_path, call, dim):
    store = open_store(tmp_path)
    store.store_flat_vectors(ramp(259, 4), range(259))
    store.delete_flat_vectors([0, 257], 4)
    before = shard_items(tmp_path, 0)
    # 8- and 12-byte records divide both pages; page 0 would hold 768 or 512 of them.
    assert [len(page) for page in shard_pages(tmp_path, 0).values()] == [256 * 24, 3 * 24]
    with pytest.raises(ValueError, match=f"do not match the dimension {dim} of this call"):
        SMALLER_DIMENSION_CALLS[call](store, dim)
    assert shard_items(tmp_path, 0) == before
    hits = store.search_flat(np.ones(4, dtype=np.float32), k=300)
    assert sorted(i for _, i in hits) == [i for i in range(259) if i not in (0, 257)]


def test_a_bad_page_keeps_the_whole_shard_unchanged(tmp_path):
    good = record_bytes(1, [1.0, 1.0]) + record_bytes(TOMBSTONE, [2.0, 2.0])
    write_items(tmp_path, 0, [(page_key(0), good), (page_key(1), b"\x01" * 50)])
    store = open_store(tmp_path)
    before = shard_items(tmp_path, 0)
    for call in (lambda: store.delete_flat_vectors([1], 2), lambda: store.compact_vectors(2)):
        with pytest.raises(ValueError):
            call()
    assert shard_items(tmp_path, 0) == before


@pytest.mark.parametrize("dim", [2**62, 2**64 - 1])
def test_dimension_too_large_for_a_record_changes_nothing(tmp_path, mixed_store, dim):
    before = shard_items(tmp_path, 0)
    assert mixed_store.delete_flat_vectors(list(range(300)), dim) is None
    assert mixed_store.compact_vectors(dim) == 0
    assert shard_items(tmp_path, 0) == before


def test_no_shards(tmp_path):
    store = open_store(tmp_path, num_shards=0)
    assert store.delete_flat_vectors([1], 2) is None
    assert store.compact_vectors(2) == 0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.delete_flat_vectors([1, "x"], "y"), TypeError, "^argument 'identifiers': "),
        (lambda s: s.delete_flat_vectors([1], "y"), TypeError, "^argument 'dim': "),
        (lambda s: s.delete_flat_vectors([1], -1), OverflowError, None),
        (lambda s: s.compact_vectors(2.0), TypeError, "^argument 'dim': "),
        (lambda s: s.compact_vectors(2**64), OverflowError, None),
        (lambda s: s.compact_vectors(), TypeError, "dim"),
    ],
)
def test_argument_errors_change_nothing(tmp_path, mixed_store, call, error, message):
    mixed_store.delete_flat_vectors([3], 2)
    before = shard_items(tmp_path, 0)
    with pytest.raises(error, match=message):
        call(mixed_store)
    assert shard_items(tmp_path, 0) == before


def test_keyword_arguments(tmp_path, mixed_store):
    mixed_store.delete_flat_vectors(identifiers=[4], dim=2)
    assert mixed_store.compact_vectors(dim=2) == 1
