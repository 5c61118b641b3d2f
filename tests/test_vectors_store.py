import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import tarnu_vec
from sanitizers import sanitizer_loaded
from vector_shard_files import (
    MAP_SIZE,
    open_store,
    page_key,
    page_records,
    raises_fault,
    record_bytes,
    record_key,
    shard_items,
    shard_path,
    shard_pages,
    write_items,
)


def vectors(rows, dim, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, dim)).astype(np.float32)


def test_pages_fill_to_256_records_and_continue(tmp_path):
    store = open_store(tmp_path)
    data = vectors(400, 3)
    store.store_flat_vectors(data[:300], range(300))
    pages = shard_pages(tmp_path, 0)
    assert sorted(pages) == [0, 1]
    assert pages[0] == b"".join(record_bytes(i, data[i]) for i in range(256))
    assert len(pages[1]) == 44 * 20

    store.store_flat_vectors(data[300:], range(300, 400))
    pages = shard_pages(tmp_path, 0)
    assert sorted(pages) == [0, 1]
    assert pages[1] == b"".join(record_bytes(i, data[i]) for i in range(256, 400))
    assert [key for key, _ in shard_items(tmp_path, 0)] == [page_key(0), page_key(1)]


@pytest.mark.parametrize(
    "already, added, expected_sizes",
    [(256, 1, [256, 1]), (255, 1, [256]), (255, 2, [256, 1]), (250, 10, [256, 4])],
)
def test_greatest_page_is_continued_only_while_it_has_room(tmp_path, already, added, expected_sizes):
    store = open_store(tmp_path)
    data = vectors(already + added, 4)
    store.store_flat_vectors(data[:already], range(already))
    store.store_flat_vectors(data[already:], range(already, already + added))
    pages = shard_pages(tmp_path, 0)
    assert [len(pages[n]) // 24 for n in sorted(pages)] == expected_sizes
    stored = [r for n in sorted(pages) for r in page_records(pages[n], 4)]
    assert stored == [(i, data[i].astype("<f4").tobytes()) for i in range(already + added)]


FULL_PAGE = b"".join(record_bytes(i, [i, i]) for i in range(256))
PARTIAL_PAGE = b"".join(record_bytes(1000 + i, [i, -i]) for i in range(10))


@pytest.mark.parametrize(
    "pages, continued",
    [
        ({0: FULL_PAGE, 5: PARTIAL_PAGE}, 5),
        ({0: PARTIAL_PAGE}, 0),  # reached by a jump from the 8-byte key of object 112
        ({0: FULL_PAGE}, 1),
        ({}, 0),
    ],
)
def test_greatest_page_found_past_keys_of_other_shapes(tmp_path, pages, continued):
    others = [
        (record_key(112), b"object 112"),  # 8 bytes: "p" and seven zeros, right after page 0
        (b"price|" + record_key(7), b""),  # an index entry among the page keys
        (b"p\xff\xff\xff\xff|" + record_key(1), b""),  # sorts after every page key
        (b"zebra|" + record_key(2), b""),  # sorts after every "p" key
        (b"p", b"short"),
        (b"a" * 8, b"below"),
    ]
    write_items(tmp_path, 0, [(page_key(n), v) for n, v in pages.items()] + others)
    store = open_store(tmp_path)
    store.store_flat_vectors(np.array([[9.0, 8.0]], dtype=np.float32), [77])
    items = dict(shard_items(tmp_path, 0))
    assert items.pop(page_key(continued)) == pages.get(continued, b"") + record_bytes(77, [9.0, 8.0])
    for key, value in others + [(page_key(n), v) for n, v in pages.items() if n != continued]:
        assert items.pop(key) == value
    assert items == {}


def layouts():
    base = np.arange(6 * 5, dtype=np.float32).reshape(6, 5) * np.float32(1.5) - 7
    return {
        "c_order": base,
        "fortran_order": np.asfortranarray(base),
        "reversed_rows": base[::-1],
        "reversed_columns": base[:, ::-1],
        "strided_slice": base[::2, 1:4],
        "transposed": np.ascontiguousarray(base.T),
        "unaligned": np.frombuffer(b"\0" + base.tobytes(), dtype=np.float32, offset=1).reshape(6, 5),
    }


@pytest.mark.parametrize("name", sorted(layouts()))
def test_rows_are_read_through_the_strides(tmp_path, name):
    data = layouts()[name]
    store = open_store(tmp_path)
    store.store_flat_vectors(data, range(data.shape[0]))
    expected = b"".join(record_bytes(i, data[i]) for i in range(data.shape[0]))
    assert shard_pages(tmp_path, 0) == {0: expected}


def big_layouts():
    base = vectors(2600, 7, seed=3)
    return {
        "c_order": base[:1300],
        "fortran_order": np.asfortranarray(base[:1300]),
        "reversed_rows_and_columns": base[::-2, ::-1],
        "column_slice": base[:1300, 2:6],
    }


@pytest.mark.parametrize("name", sorted(big_layouts()))
def test_one_call_stores_the_bytes_that_calls_of_a_few_rows_store(tmp_path, name):
    data = big_layouts()[name]
    rows = data.shape[0]
    ids = np.random.default_rng(4).integers(-(2**62), 2**62, size=rows - 50).tolist()
    ids[7] = ids[3]  # an identifier twice
    one, few = open_store(tmp_path / "one", num_shards=3), open_store(tmp_path / "few", num_shards=3)
    for store in (one, few):  # every shard's greatest page is continued
        store.store_flat_vectors(data[:5], ids[:5])
    one.store_flat_vectors(data[5:], ids[5:])  # the rows past the last identifier are left out
    for start in range(5, len(ids), 37):
        few.store_flat_vectors(data[start:start + 37], ids[start:start + 37])
    dim = data.shape[1]
    for shard in range(3):
        items = shard_items(tmp_path / "one", shard)
        assert items == shard_items(tmp_path / "few", shard)
        mine = [row for row, identifier in enumerate(ids) if abs(identifier) % 3 == shard]
        assert len(mine) > 256
        expected = b"".join(record_bytes(ids[row], data[row]) for row in mine)
        assert [key for key, _ in items] == [page_key(n) for n in range(-(-len(mine) // 256))]
        assert b"".join(value for _, value in items) == expected
        assert all(len(value) == 256 * (8 + 4 * dim) for _, value in items[:-1])


PEAK_STORE_SCRIPT = """
import json, sys
import numpy as np
from tarnu_vec import TarnuVec
base, rows, dim, shards = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def memory():
    with open("/proc/self/status") as status:
        return {k: int(v.split()[0]) * 1024 for k, _, v in (line.partition(":") for line in status)
                if k in ("VmHWM", "VmRSS")}
data = np.random.default_rng(1).standard_normal((rows, dim), dtype=np.float32)
ids = list(range(rows))
TarnuVec(base + "/warm", shards).store_flat_vectors(data[:2 * shards], ids[:2 * shards])
store = TarnuVec(base + "/store", shards)
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")  # the peak starts again from here
before = memory()
store.store_flat_vectors(data, ids)
print(json.dumps({"growth": memory()["VmHWM"] - before["VmRSS"], "array": data.nbytes}))
"""


@pytest.mark.skipif(sanitizer_loaded(), reason="a sanitizer's allocator keeps freed memory and adds shadow memory")
@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="the peak resident size cannot be reset")
def test_one_call_peak_memory_is_about_the_array(tmp_path):
    done = subprocess.run([sys.executable, "-c", PEAK_STORE_SCRIPT, str(tmp_path), "200000", "128", "4"],
                          check=True, capture_output=True, text=True)
    peak = json.loads(done.stdout)
    # LMDB holds each shard's pages, about the array's size, until it commits;
    # a copy of the rows beside them would add the array's size once more.
    assert peak["growth"] < 1.5 * peak["array"], peak


def test_signed_zero_nan_and_infinity_are_stored_bit_for_bit(tmp_path):
    bits = np.array([[0x80000000, 0x7FC00001, 0xFF800000, 0x00000001]], dtype=np.uint32)
    store = open_store(tmp_path)
    store.store_flat_vectors(bits.view(np.float32), [3])
    assert shard_pages(tmp_path, 0)[0] == record_key(3) + bits.astype("<u4").tobytes()


def test_rows_beyond_the_identifiers_are_ignored_and_zero_columns_store_the_id_alone(tmp_path):
    store = open_store(tmp_path)
    store.store_flat_vectors(vectors(5, 2), [1, 2])
    assert len(shard_pages(tmp_path, 0)[0]) == 2 * 16
    other = open_store(tmp_path / "zero")
    other.store_flat_vectors(np.zeros((300, 0), dtype=np.float32), range(300))
    pages = shard_pages(tmp_path / "zero", 0)
    assert len(pages[0]) == 2048 and pages[1] == b"".join(record_key(i) for i in range(256, 300))


def test_identifiers_route_to_their_shards_and_repeat(tmp_path):
    store = open_store(tmp_path, num_shards=3)
    data = vectors(5, 2)
    store.store_flat_vectors(data, [4, -4, 5, 4, 6])
    assert page_records(shard_pages(tmp_path, 1)[0], 2) == [
        (4, data[0].tobytes()),
        (-4, data[1].tobytes()),
        (4, data[3].tobytes()),
    ]
    assert page_records(shard_pages(tmp_path, 2)[0], 2) == [(5, data[2].tobytes())]
    assert page_records(shard_pages(tmp_path, 0)[0], 2) == [(6, data[4].tobytes())]


def test_empty_identifiers_write_nothing(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    assert store.store_flat_vectors(vectors(3, 2), []) is None
    assert shard_items(tmp_path, 0) == [] and shard_items(tmp_path, 1) == []
    assert open_store(tmp_path / "none", num_shards=0).store_flat_vectors(vectors(3, 2), []) is None


def test_more_identifiers_than_rows_faults_and_writes_nothing(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    fault = raises_fault(lambda: store.store_flat_vectors(vectors(2, 3), [0, 1, 2]))
    assert "row" in str(fault)
    assert shard_items(tmp_path, 0) == [] and shard_items(tmp_path, 1) == []
    store.store_flat_vectors(vectors(1, 3), [5])  # the store is still usable
    assert len(shard_pages(tmp_path, 1)[0]) == 20


def test_no_shards_with_identifiers_faults(tmp_path):
    store = open_store(tmp_path, num_shards=0)
    assert "remainder" in str(raises_fault(lambda: store.store_flat_vectors(vectors(1, 2), [1])))
    # Routing comes first, before the rows are counted.
    assert "remainder" in str(raises_fault(lambda: store.store_flat_vectors(vectors(1, 2), [1, 2])))


def test_reserved_identifier_is_refused_before_anything_is_written(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    with pytest.raises(ValueError, match="reserved"):
        store.store_flat_vectors(vectors(3, 2), [1, 2, -(2**63)])
    assert shard_items(tmp_path, 0) == [] and shard_items(tmp_path, 1) == []


@pytest.mark.parametrize(
    "data, message",
    [
        ([[1.0, 2.0]], "argument 'data': 'list' object cannot be converted"),
        (np.zeros(3, dtype=np.float32), "argument 'data': dimensionality mismatch:\n from=1, to=2"),
        (np.zeros((1, 1, 1), dtype=np.float32), "argument 'data': dimensionality mismatch:\n from=3, to=2"),
        (np.zeros(3, dtype=np.float64), "argument 'data': dimensionality mismatch:\n from=1, to=2"),
        (np.zeros((1, 2), dtype=np.float64), "argument 'data': type mismatch:\n from=float64, to=float32"),
        (np.zeros((1, 2), dtype=">f4"), "argument 'data': type mismatch:\n from=>f4, to=float32"),
        (np.zeros((1, 2), dtype=np.int32), "argument 'data': type mismatch:\n from=int32, to=float32"),
    ],
)
def test_array_checks_in_order_before_the_identifiers(tmp_path, data, message):
    store = open_store(tmp_path)
    with pytest.raises(TypeError) as caught:
        store.store_flat_vectors(data, "not identifiers")
    assert str(caught.value).startswith(message)


def test_identifier_errors_after_a_good_array(tmp_path):
    store = open_store(tmp_path)
    with pytest.raises(TypeError, match="^argument 'identifiers': "):
        store.store_flat_vectors(vectors(2, 2), [1, "two"])
    with pytest.raises(OverflowError):
        store.store_flat_vectors(vectors(2, 2), [2**63])
    assert shard_items(tmp_path, 0) == []


def test_array_subclass_is_accepted_and_its_borrow_given_back(tmp_path):
    class Tagged(np.ndarray):
        pass

    store = open_store(tmp_path)
    data = vectors(4, 2).view(Tagged)
    store.store_flat_vectors(data, [1, 2])
    plain = vectors(4, 2)
    store.store_flat_vectors(plain, [3])
    plain.resize((8, 2), refcheck=False)  # refused while a buffer of it is still exported
    assert len(shard_pages(tmp_path, 0)[0]) == 3 * 16


def test_other_dimension_is_refused_on_every_shard(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(vectors(1, 3), [0])  # shard 0 now holds a 20-byte page
    before = [shard_items(tmp_path, s) for s in range(2)]
    with pytest.raises(ValueError, match="do not match the dimension"):
        store.store_flat_vectors(vectors(2, 4), [1, 2])  # shards 1 and 0
    assert [shard_items(tmp_path, s) for s in range(2)] == before


@pytest.mark.parametrize(
    "identifiers, refused",
    [
        ([0, 2], True),  # shard 0 only
        ([1, 0], True),  # shard 1 would take them, shard 0 refuses: neither changes
        # Shard 0 is not written, yet its page 0 refuses: its greatest page alone
        # (60 bytes, three 20-byte records) would let the call through.
        ([1, 3], True),
    ],
)
def test_a_dimension_that_any_page_of_any_shard_fails_is_refused(tmp_path, identifiers, refused):
    store = open_store(tmp_path, num_shards=2)
    ones = np.ones((261, 1), dtype=np.float32)
    store.store_flat_vectors(ones, range(0, 522, 2))  # shard 0: 3072 bytes on page 0, 60 on page 1
    before = [shard_items(tmp_path, s) for s in range(2)]
    assert [len(v) for v in shard_pages(tmp_path, 0).values()] == [3072, 60]  # 60 holds whole 20-byte records
    if refused:
        with pytest.raises(ValueError, match="do not match the dimension 3 "):
            store.store_flat_vectors(vectors(2, 3), identifiers)
        assert [shard_items(tmp_path, s) for s in range(2)] == before
        hits = store.search_flat(np.ones(1, dtype=np.float32), k=1000)
        assert sorted(i for _, i in hits) == list(range(0, 522, 2))
    else:
        store.store_flat_vectors(vectors(2, 3), identifiers)
        assert shard_items(tmp_path, 0) == before[0]
        assert len(shard_pages(tmp_path, 1)[0]) == 2 * 20


def test_a_call_refused_by_a_shard_it_does_not_write_leaves_the_store_usable(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(vectors(512, 4), range(0, 1024, 2))  # shard 0: two full pages
    before = [shard_items(tmp_path, s) for s in range(2)]
    with pytest.raises(ValueError, match="do not match the dimension 1 "):
        store.store_flat_vectors(vectors(1, 1), [1])  # routes to the empty shard 1
    assert [shard_items(tmp_path, s) for s in range(2)] == before
    assert before[1] == []
    # Formerly the stray dim-1 page refused every call at dimension 4 (and 1) for good.
    hits = store.search_flat(np.ones(4, dtype=np.float32), k=2000)
    assert sorted(i for _, i in hits) == list(range(0, 1024, 2))
    store.delete_flat_vectors([0], 4)
    assert store.compact_vectors(4) == 1


HOLD_A_WRITE = """
import sys, lmdb
env = lmdb.open(sys.argv[1], max_dbs=1, map_size=int(sys.argv[2]))
with env.begin(write=True) as txn:
    txn.put(b"p" + bytes(4), bytes(13))  # page 0 is no whole number of 20-byte records
    txn.put(b"p" + bytes(3) + bytes([1]), bytes(60))  # the greatest page, page 1, fits
    print("holding", flush=True)
    sys.stdin.readline()
"""


def test_pages_written_after_the_check_by_another_process_are_checked_again(tmp_path):
    store = open_store(tmp_path)
    store.store_flat_vectors(vectors(2, 3), [0, 1])
    writer = subprocess.Popen(
        [sys.executable, "-c", HOLD_A_WRITE, shard_path(tmp_path, 0), str(MAP_SIZE)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=_child_env(),
    )
    assert writer.stdout.readline() == "holding\n"
    errors = []

    def append():
        try:
            store.store_flat_vectors(vectors(1, 3), [2])
        except ValueError as error:
            errors.append(error)

    appending = threading.Thread(target=append)
    appending.start()
    # Gives the call time to check the pages it sees and to wait for the writer;
    # should it come later, it sees the writer's pages at once, to the same end.
    appending.join(0.5)
    writer.communicate("\n", timeout=60)
    appending.join(60)
    assert writer.returncode == 0 and not appending.is_alive()
    assert len(errors) == 1 and "do not match the dimension 3 " in str(errors[0])
    assert shard_pages(tmp_path, 0) == {0: bytes(13), 1: bytes(60)}


PUT_PAGES = """
import sys, lmdb
env = lmdb.open(sys.argv[1], max_dbs=1, map_size=int(sys.argv[2]))
with env.begin(write=True) as txn:
    for pair in sys.argv[3:]:
        number, length = map(int, pair.split(":"))
        txn.put(b"p" + number.to_bytes(4, "big"), bytes(length))
"""


def put_pages_from_another_process(base, shard, lengths):
    """Writes pages {number: length} of zeros into a shard that a store of this process has open."""
    pairs = [f"{number}:{length}" for number, length in lengths.items()]
    subprocess.run([sys.executable, "-c", PUT_PAGES, shard_path(base, shard), str(MAP_SIZE), *pairs],
                   check=True, env=_child_env(), timeout=60)


def fits_every_page(base, num_shards, dim):
    """What every call must find, read from the files: each page a whole number of
    at most 256 records of 8 + 4 * dim bytes."""
    record_len = 8 + 4 * dim
    return all(len(page) % record_len == 0 and len(page) // record_len <= 256
               for shard in range(num_shards) for page in shard_pages(base, shard).values())


def dimension_refused(store, dim):
    """Whether the store refuses dim; a delete of no identifiers writes nothing."""
    try:
        store.delete_flat_vectors([], dim)
    except ValueError as error:
        assert f"do not match the dimension {dim} " in str(error)
        return True
    return False


@pytest.mark.parametrize("appended_id", [2, 3])  # onto the rewritten shard 0, or onto shard 1 alone
def test_pages_rewritten_by_another_process_between_calls_are_seen_by_the_next_call(tmp_path, appended_id):
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(vectors(2, 4), [0, 1])  # a 24-byte page on each shard
    assert not dimension_refused(store, 4) and dimension_refused(store, 8)
    # Another process makes shard 0's page two dim-8 records (80 bytes), at a new
    # snapshot of that shard only.
    put_pages_from_another_process(tmp_path, 0, {0: 80})
    before = [shard_items(tmp_path, s) for s in range(2)]
    with pytest.raises(ValueError, match="do not match the dimension 4 "):
        store.store_flat_vectors(vectors(1, 4), [appended_id])
    assert [shard_items(tmp_path, s) for s in range(2)] == before
    assert dimension_refused(store, 4)
    # And the other way: what was refused now fits once both shards hold dim-8 lengths.
    put_pages_from_another_process(tmp_path, 1, {0: 40})
    store.store_flat_vectors(vectors(1, 8), [appended_id])
    assert not dimension_refused(store, 8) and dimension_refused(store, 4)


@pytest.mark.parametrize("compacting_store", ["same", "second"])
def test_pages_that_compaction_shortens_between_calls_are_seen_by_the_next_call(tmp_path, compacting_store):
    store = open_store(tmp_path)
    store.store_flat_vectors(vectors(3, 1), [0, 1, 2])  # one 36-byte page: 3 records of dim 1, or 1 of dim 7
    assert not dimension_refused(store, 7) and dimension_refused(store, 4)
    other = store if compacting_store == "same" else open_store(tmp_path)  # shares the shard's environment
    other.delete_flat_vectors([1], 1)
    assert not dimension_refused(store, 7) and dimension_refused(store, 4)  # a tombstone keeps the length
    assert other.compact_vectors(1) == 1
    assert [len(page) for page in shard_pages(tmp_path, 0).values()] == [24]
    assert dimension_refused(store, 7) and not dimension_refused(store, 4)
    with pytest.raises(ValueError, match="do not match the dimension 7 "):
        store.store_flat_vectors(vectors(1, 7), [5])


def test_a_continued_page_counts_at_its_new_length_only(tmp_path):
    store = open_store(tmp_path)
    store.store_flat_vectors(vectors(3, 1), [0, 1, 2])  # 36 bytes: dimension 10 (48-byte records) does not fit
    assert dimension_refused(store, 10)
    store.store_flat_vectors(vectors(1, 1), [3])  # the same page, now 48 bytes
    assert not dimension_refused(store, 10) and dimension_refused(store, 7)


def test_every_call_agrees_with_the_page_lengths_on_disk_through_random_writes(tmp_path):
    # Appends that continue and start pages, deletes, compactions, another
    # process's pages and reopens, in random order; after each step every probed
    # dimension is refused exactly when the files say some page does not fit it.
    rng = np.random.default_rng(21)
    num_shards, dims = 3, [*range(24), 30, 40, 63, 766]
    store = open_store(tmp_path, num_shards=num_shards)
    next_id = 0
    for step in range(120):
        action = rng.choice(["append", "append", "append", "delete", "compact", "foreign", "reopen"],
                            p=[0.3, 0.2, 0.15, 0.1, 0.1, 0.05, 0.1])
        dim = int(rng.choice([2, 2, 2, 1, 3, 4, 7, 10]))
        if action == "append":
            count = int(rng.choice([1, 3, 255, 256, 300]))
            ids = list(range(next_id, next_id + count))
            next_id += count
            before = [shard_items(tmp_path, s) for s in range(num_shards)]
            if fits_every_page(tmp_path, num_shards, dim):
                store.store_flat_vectors(vectors(count, dim, seed=step), ids)
            else:
                with pytest.raises(ValueError, match=f"do not match the dimension {dim} "):
                    store.store_flat_vectors(vectors(count, dim, seed=step), ids)
                assert [shard_items(tmp_path, s) for s in range(num_shards)] == before
        elif action in ("delete", "compact"):
            fits = fits_every_page(tmp_path, num_shards, dim)
            try:
                if action == "delete":
                    store.delete_flat_vectors([int(i) for i in rng.integers(0, max(next_id, 1), 20)], dim)
                else:
                    store.compact_vectors(dim)
                assert fits
            except ValueError:
                assert not fits
        elif action == "foreign":
            shard = int(rng.integers(num_shards))
            number = max(shard_pages(tmp_path, shard), default=-1) + int(rng.integers(0, 2))
            put_pages_from_another_process(tmp_path, shard, {max(number, 0): int(rng.choice([0, 12, 24, 40, 48]))})
        else:
            del store
            store = open_store(tmp_path, num_shards=num_shards)
        for probe in dims:
            assert dimension_refused(store, probe) != fits_every_page(tmp_path, num_shards, probe), (step, probe)



def test_threads_of_two_stores_appending_and_checking_share_each_shards_summary(tmp_path):
    # Both stores share each shard's environment and its summary. Dimension 2000
    # (8008-byte records) fits no page that holds a record of dimension 2.
    stores = [open_store(tmp_path, num_shards=2), open_store(tmp_path, num_shards=2)]
    stores[0].store_flat_vectors(vectors(2, 2), [0, 1])
    rounds, failures = 40, []

    def append(worker):
        store = stores[worker % 2]
        try:
            for round_ in range(rounds):
                first = 10 + (worker * rounds + round_) * 300
                count = 1 + (worker * 7 + round_ * 13) % 300
                store.store_flat_vectors(vectors(count, 2, seed=first), range(first, first + count))
                assert not dimension_refused(store, 2)
                with pytest.raises(ValueError, match="do not match the dimension 2000 "):
                    store.store_flat_vectors(vectors(1, 2000), [first + 299])
        except BaseException as error:  # reported on the main thread
            failures.append(error)

    threads = [threading.Thread(target=append, args=(worker,)) for worker in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not failures and not any(thread.is_alive() for thread in threads)
    expected = 2 + sum(1 + (w * 7 + r * 13) % 300 for w in range(4) for r in range(rounds))
    pages = [page for shard in range(2) for page in shard_pages(tmp_path, shard).values()]
    assert sum(len(page) for page in pages) == 16 * expected
    for probe in (1, 2, 3, 7, 2000):
        assert dimension_refused(stores[1], probe) != fits_every_page(tmp_path, 2, probe)

def test_numpy_is_used_without_deprecation_warnings(tmp_path):
    script = f"""
import warnings
warnings.simplefilter("error")
import numpy as np, tarnu_vec
store = tarnu_vec.TarnuVec({str(tmp_path)!r}, num_shards=1, map_size={MAP_SIZE})
store.store_flat_vectors(np.ones((2, 3), dtype=np.float32), [1, 2])
assert [i for _, i in store.search_flat(np.ones(3, dtype=np.float32))] in ([1, 2], [2, 1])
"""
    subprocess.run([sys.executable, "-c", script], check=True, env=_child_env())


def _child_env():
    import os

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def test_a_shard_that_cannot_take_its_batch_raises_and_keeps_nothing(tmp_path):
    store = tarnu_vec.TarnuVec(str(tmp_path), num_shards=2, map_size=1 << 20)
    big = vectors(700, 512)
    store.store_flat_vectors(big[:2], [0, 1])
    # About 1.4 MB for shard 1, more than its map holds; 20 kB for shard 0.
    ids = [1 + 2 * i for i in range(690)] + [2 * i for i in range(10)]
    with pytest.raises(OSError, match="^LMDB: "):
        store.store_flat_vectors(big, ids)
    assert len(shard_pages(tmp_path, 1)[0]) == 2056  # aborted: the earlier record only
    assert len(shard_pages(tmp_path, 0)[0]) == 11 * 2056  # committed
