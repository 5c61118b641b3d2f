"""The length of data.mdb at open. LMDB's last used page also counts pages that a
write allocated and freed again without writing them, so a whole file may end
before it: such a file opens, keeps everything, and is extended to that page. A
file cut short, or whose meta pages were forged, is refused or fails with OSError,
and never ends the process with a signal."""

import os
import pickle
import random
import shutil

import numpy as np
import pytest

import tarnu_vec
from child_process import run_python
from shard_files import ShardContents, data_file, last_page_end, read_meta, set_last_page, shard_entries
from store_model import StoreModel, ranked, reference_hits, store_answers

DIM = 4
ID_POOL = 300
TERMS = [f"term{t}" for t in range(12)]
SESSIONS = 200


def is_short(path):
    return os.path.getsize(path) < last_page_end(path)


def check_store_against_model(store, model):
    pool = list(range(ID_POOL))
    assert store.get_data(pool) == [model.objects.get(i) for i in pool]
    for term in TERMS:
        assert sorted(store.get_ids_from_filter((0, term)).to_list()) == sorted(model.filter_ids((0, term)).ids)
    query = np.array([1.0, -0.5, 0.25, 2.0], dtype=np.float32)
    assert ranked(store.search_flat(query, None, 100_000)) == reference_hits(query, model.live_records())


def check_files_against_model(base, num_shards, model):
    contents = ShardContents(base, num_shards)
    assert {i: pickle.loads(value) for i, value in contents.records.items()} == model.objects
    assert contents.index_keys == model.index_keys
    live = [(i, v.tobytes()) for i, vectors in model.vectors.items() for v in vectors]
    found = contents.vector_records(DIM)
    assert sorted(key for key in found.elements() if key[0] != -(2**63)) == sorted(live)


def short_store_from_deletes(base):
    """A one-shard store that ordinary calls left with data.mdb ending before its last
    used page: 200 records with index entries and vectors, 50 stored again larger,
    160 deleted. Whether the file ends short depends on the sizes; some seed does."""
    for seed in range(200):
        shutil.rmtree(base, ignore_errors=True)
        rng = random.Random(seed)
        model = StoreModel()
        store = tarnu_vec.TarnuVec(base, 1, 1 << 26)
        ids = list(range(200))

        def call(name, *args):
            getattr(store, name)(*args)
            getattr(model, name)(*args)

        call("store_data", [rng.randbytes(rng.randint(8, 400)) for _ in ids], ids)
        call("batch_index_insert", [(rng.choice(TERMS), i) for i in ids])
        call("store_flat_vectors", np.random.default_rng(seed).random((len(ids), DIM), dtype=np.float32), ids)
        again = rng.sample(ids, 50)
        call("store_data", [rng.randbytes(2000) for _ in again], again)
        call("delete_data", rng.sample(ids, 160))
        del store
        if is_short(data_file(base, 0)):
            return model
    pytest.fail("no seed left data.mdb shorter than its last used page")


def test_store_left_short_by_deletes_reopens_with_everything_and_is_extended(tmp_path):
    base = str(tmp_path / "db")
    model = short_store_from_deletes(base)
    path = data_file(base, 0)
    size, entries = os.path.getsize(path), shard_entries(base, 0)
    store = tarnu_vec.TarnuVec(base, 1, 1 << 26)
    check_store_against_model(store, model)
    # Extended to the last used page, so that the next open reads no page to decide.
    assert os.path.getsize(path) == last_page_end(path) > size
    del store
    assert shard_entries(base, 0) == entries
    check_files_against_model(base, 1, model)
    store = tarnu_vec.TarnuVec(base, 1, 1 << 26)
    store.store_data(["after"], [1000])
    model.store_data(["after"], [1000])
    store.delete_data(list(range(100)))
    model.delete_data(list(range(100)))
    del store
    check_store_against_model(tarnu_vec.TarnuVec(base, 1, 1 << 26), model)


def random_calls(store, model, rng):
    """A few calls of every kind, deletes and compactions included, on store and model alike."""
    for _ in range(rng.randint(1, 5)):
        kind = rng.choices(
            ["store", "delete", "vectors", "vector_delete", "compact", "index", "index_delete"],
            weights=[4, 4, 2, 2, 1, 2, 2],
        )[0]
        ids = rng.sample(range(ID_POOL), rng.choice([rng.randint(1, 30), rng.randint(100, 250)]))
        if kind == "store":
            sizes = [rng.choice([rng.randint(8, 400), 2000, 5000]) for _ in ids]
            call(store, model, "store_data", [rng.randbytes(size) for size in sizes], ids)
        elif kind == "delete":
            call(store, model, "delete_data", ids)
        elif kind == "vectors":
            call(store, model, "store_flat_vectors", random_vectors(rng, len(ids)), ids)
        elif kind == "vector_delete":
            store.delete_flat_vectors(ids, DIM)
            model.delete_flat_vectors(ids)
        elif kind == "compact":
            assert store.compact_vectors(DIM) == model.tombstoned
            model.tombstoned = 0
        else:
            entries = [(rng.choice(TERMS), i) for i in ids]
            call(store, model, "batch_index_insert" if kind == "index" else "batch_index_delete", entries)


def call(store, model, name, *args):
    getattr(store, name)(*args)
    getattr(model, name)(*args)


def random_vectors(rng, count):
    return np.array([[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(count)], dtype=np.float32)


def growth_then_deletes(store, model, rng, step):
    """The sessions that leave a young store short: many small records with index
    entries and vectors, some stored again larger, then most of them deleted."""
    if step == 0:
        ids = list(range(rng.randint(150, 250)))
        call(store, model, "store_data", [rng.randbytes(rng.randint(8, 400)) for _ in ids], ids)
        call(store, model, "batch_index_insert", [(rng.choice(TERMS), i) for i in ids])
        call(store, model, "store_flat_vectors", random_vectors(rng, len(ids)), ids)
    elif step == 1:
        ids = rng.sample(sorted(model.objects), rng.randint(30, 70))
        call(store, model, "store_data", [rng.randbytes(rng.randint(1500, 2100)) for _ in ids], ids)
    else:
        call(store, model, "delete_data", rng.sample(sorted(model.objects), rng.randint(120, len(model.objects))))


def test_random_sessions_always_reopen_with_everything(tmp_path):
    """Stores of five sessions each, reopened and checked after every session."""
    rng = random.Random(7)
    short_opens = 0
    for session in range(SESSIONS):
        base, step = str(tmp_path / f"db{session // 5}"), session % 5
        if step == 0:
            model = StoreModel()
        else:
            short_opens += is_short(data_file(base, 0))
        store = tarnu_vec.TarnuVec(base, 1, 1 << 26)
        check_store_against_model(store, model)
        if step < 3:
            growth_then_deletes(store, model, rng, step)
        else:
            random_calls(store, model, rng)
        del store
        if step == 4:
            check_files_against_model(base, 1, model)
    # Otherwise the sessions never reached the case they are here for.
    assert short_opens > 0


# Opens each store named on the command line in turn and prints what it answers,
# "refused" with the message, or "failed" and the message of the first call that
# raised. A signal ends the process: its return code shows it.
READER = """
    import hashlib
    import sys
    import tarnu_vec
    from store_model import store_answers
    num_shards, ids, terms = int(sys.argv[1]), range(int(sys.argv[2])), sys.argv[3].split(",")
    for base in sys.argv[4:]:
        print("open", base, flush=True)
        try:
            store = tarnu_vec.TarnuVec(base, num_shards, 1 << 26)
        except OSError as error:
            print("refused", error, flush=True)
            continue
        try:
            answers = repr(store_answers(store, ids, terms, %d)).encode()
            print("read", hashlib.sha256(answers).hexdigest(), flush=True)
        except OSError as error:
            print("failed", error, flush=True)
        del store
""" % DIM


def read_in_child(num_shards, bases, timeout=120):
    """[(outcome, rest of the line)] for each of `bases`, read by a child process."""
    child = run_python(READER, num_shards, ID_POOL, ",".join(TERMS), *bases, timeout=timeout)
    assert child.returncode == 0, f"child ended by signal {-child.returncode}:\n{child.stdout}\n{child.stderr}"
    lines = child.stdout.splitlines()
    assert [line for line in lines if line.startswith("open ")] == [f"open {base}" for base in bases]
    return [tuple(line.split(" ", 1)) for line in lines if not line.startswith("open ")]


def filled_store(base, num_shards, seed):
    """Records (many on overflow pages), index entries and vectors, with deletes that free pages."""
    rng = random.Random(seed)
    store = tarnu_vec.TarnuVec(base, num_shards, 1 << 26)
    ids = list(range(ID_POOL))
    store.store_data([rng.randbytes(rng.choice([30, 300, 3000, 9000])) for _ in ids], ids)
    store.batch_index_insert([(rng.choice(TERMS), i) for i in ids])
    store.store_flat_vectors(np.random.default_rng(seed).random((len(ids), DIM), dtype=np.float32), ids)
    store.delete_data(rng.sample(ids, 100))
    store.delete_flat_vectors(rng.sample(ids, 50), DIM)
    store.compact_vectors(DIM)
    del store


def copy_with(tmp_path, base, name, shard, change):
    copy = str(tmp_path / name)
    shutil.copytree(base, copy)
    change(data_file(copy, shard))
    return copy


def cut_to(size):
    return lambda path: os.truncate(path, size)


@pytest.mark.parametrize(
    "kept, extra",
    [(0.5, 0), (0.9, 0), (0.9, 1234), (0.5, 4095)],
    ids=["half", "90%", "90%-mid-page", "half-one-byte-short"],
)
def test_cut_shard_is_oserror_never_a_signal(tmp_path, kept, extra):
    base = str(tmp_path / "db")
    store = tarnu_vec.TarnuVec(base, 3)
    store.store_data([b"x" * 3000] * 300, list(range(300)))
    del store
    size = os.path.getsize(data_file(base, 1))
    cut = copy_with(tmp_path, base, "cut", 1, cut_to(int(size * kept) // 4096 * 4096 + extra))
    [(outcome, message)] = read_in_child(3, [cut])
    assert outcome in ("refused", "failed"), message
    assert message.startswith("LMDB: ") and f"{cut}/shard_1/data.mdb is damaged" in message, message


def test_random_cuts_are_refused_or_read_whole(tmp_path):
    base = str(tmp_path / "db")
    filled_store(base, 1, seed=3)
    path = data_file(base, 0)
    size, page_size = os.path.getsize(path), read_meta(path)[0]
    rng = random.Random(5)
    sizes = sorted(
        {rng.randrange(1, size) for _ in range(30)}
        | {size - rng.randrange(1, 40 * page_size) for _ in range(30)}
        | {page_size, 2 * page_size - 1, 2 * page_size, 2 * page_size + 1, size - 1}
    )
    cuts = [copy_with(tmp_path, base, f"cut{n}", 0, cut_to(n)) for n in sizes]
    outcomes = read_in_child(1, [base] + cuts)
    whole = outcomes[0]
    assert whole[0] == "read"
    for n, (outcome, rest) in zip(sizes, outcomes[1:]):
        # A cut that keeps every page the trees reach loses nothing.
        assert outcome == "refused" or (outcome, rest) == whole, (n, outcome, rest)
    assert {outcome for outcome, _ in outcomes[1:]} == {"refused", "read"}


def forge_last_page(last_page):
    return lambda path: set_last_page(path, last_page(read_meta(path)[1]))


def forge_self_naming_branch(path):
    """The main tree's root, a branch page, names itself as its first child; the last
    used page is moved past the file's end so that the open walks the trees."""
    with open(path, "r+b") as data:
        page_size, last_page, txnid = read_meta(path)
        meta = 0 if txnid % 2 == 0 else page_size
        data.seek(meta + 88 + 40)  # the main database record, its root
        root = int.from_bytes(data.read(8), "little")
        data.seek(root * page_size)
        page = bytearray(data.read(page_size))
        assert page[10] & 0x01, "the main tree's root is a branch page"
        first_node = int.from_bytes(page[16:18], "little")
        page[first_node : first_node + 2] = (root & 0xFFFF).to_bytes(2, "little")
        page[first_node + 2 : first_node + 4] = ((root >> 16) & 0xFFFF).to_bytes(2, "little")
        page[first_node + 4 : first_node + 6] = (root >> 32).to_bytes(2, "little")
        data.seek(root * page_size)
        data.write(page)
    set_last_page(path, last_page + 8)


def forge_current_meta(offset, width, value):
    """Writes `value` over `width` bytes at `offset` of the current meta page."""

    def forge(path):
        page_size, _, txnid = read_meta(path)
        with open(path, "r+b") as data:
            data.seek((0 if txnid % 2 == 0 else page_size) + offset)
            data.write(value.to_bytes(width, "little"))

    return forge


META_PAGE_SIZE, META_MAIN_ROOT, META_TXNID = 16 + 24, 16 + 24 + 48 + 40, 144


def forge_page_size_in_both_metas(page_size):
    """The current meta page, with `page_size` written into it, at offset 0 and at
    `page_size`, where LMDB then looks for the second: both pages agree on it."""

    def forge(path):
        old_page_size, _, txnid = read_meta(path)
        with open(path, "r+b") as data:
            data.seek(0 if txnid % 2 == 0 else old_page_size)
            meta = bytearray(data.read(META_TXNID + 8))
            meta[META_PAGE_SIZE : META_PAGE_SIZE + 4] = page_size.to_bytes(4, "little")
            assert os.path.getsize(path) > page_size + len(meta)
            for offset in (0, page_size):
                data.seek(offset)
                data.write(meta)

    return forge


@pytest.mark.parametrize(
    "forge, outcomes",
    [
        # LMDB would end with SIGFPE, SIGBUS or a failed assertion at open or at the first write.
        (forge_current_meta(META_PAGE_SIZE, 4, 0), {"refused"}),
        (forge_current_meta(META_PAGE_SIZE, 4, 65536), {"refused"}),
        (forge_page_size_in_both_metas(65536), {"refused"}),  # LMDB 0.9 cannot write such pages
        (forge_current_meta(META_PAGE_SIZE, 4, 2**32 - 1), {"refused"}),
        (forge_current_meta(META_MAIN_ROOT, 8, 1), {"refused"}),
        (forge_current_meta(META_TXNID, 8, 2**64 - 2), {"refused"}),
        (forge_last_page(lambda _: 2**52 - 1), {"refused"}),  # (last + 1) x page size wraps to 0
        (forge_last_page(lambda _: 2**64 - 1), {"refused"}),
        (forge_last_page(lambda _: 2**40), {"refused"}),  # no map that large can be made
        (forge_last_page(lambda last: last + 1000), {"read"}),  # every page the trees reach is there
        (forge_self_naming_branch, {"refused", "failed"}),
    ],
    ids=["page-size-0", "page-size-2^16", "both-page-sizes-2^16", "page-size-2^32-1", "root-meta-page", "txnid-2^64-2",
         "2^52-1", "2^64-1", "2^40", "1000-more", "cycle"],
)
def test_forged_meta_is_oserror_or_read_whole_never_a_signal_or_a_hang(tmp_path, forge, outcomes):
    base = str(tmp_path / "db")
    filled_store(base, 1, seed=4)
    forged = copy_with(tmp_path, base, "forged", 0, forge)
    whole, (outcome, rest) = read_in_child(1, [base, forged], timeout=60)
    assert outcome in outcomes, rest
    if outcome == "read":
        assert (outcome, rest) == whole
    else:
        assert rest.startswith("LMDB: "), rest


def test_short_store_opens_under_a_file_size_limit_without_growing(tmp_path):
    base = str(tmp_path / "db")
    short_store_from_deletes(base)
    path = data_file(base, 0)
    size = os.path.getsize(path)
    # Extending the file past the limit would end the process with SIGXFSZ, which
    # Python ignores unless told otherwise.
    child = run_python(
        """
        import resource, signal, sys
        import tarnu_vec
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))
        print(tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 26).get_data_count())
        """,
        base,
        size,
    )
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) == len(shard_entries(base, 0))
    assert os.path.getsize(path) == size


@pytest.mark.parametrize("extra", [152, 200, 1000, 4095])
def test_a_file_that_ends_inside_its_second_meta_page_opens_as_lmdb_opens_it(tmp_path, extra):
    """LMDB reads only the first 152 bytes of the second meta page: a new file cut
    anywhere after them is LMDB's to open, and it writes and reads it."""
    import lmdb

    base = str(tmp_path / "db")
    os.makedirs(os.path.join(base, "shard_0"))
    lmdb.open(os.path.join(base, "shard_0"), map_size=1 << 26).close()
    path = data_file(base, 0)
    page_size = read_meta(path)[0]
    os.truncate(path, page_size + extra)
    child = run_python(
        """
        import sys
        import numpy as np
        import tarnu_vec
        for _ in range(2):
            store = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 26)
            store.store_data([{"n": 1}], [1])
            store.store_flat_vectors(np.ones((1, 4), dtype=np.float32), [1])
            print(store.get_data([1]), store.search_flat(np.ones(4, dtype=np.float32), None, 5))
            del store
        """,
        base,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["[{'n': 1}] [(4.0, 1)]", "[{'n': 1}] [(4.0, 1), (4.0, 1)]"]


# Every method, on a shard whose main tree's root lies past its last used page
# (a forged meta the open cannot tell from a healthy one): each read of the tree
# misses that page, and each must say so as OSError, never as the fault.
EVERY_METHOD = {
    "get_data": lambda s: s.get_data([1]),
    "search_flat": lambda s: s.search_flat(np.ones(DIM, dtype=np.float32)),
    "term filter": lambda s: s.get_ids_from_filter((0, TERMS[0])),
    "range filter": lambda s: s.get_ids_from_filter((1, "", "~")),
    "store_data": lambda s: s.store_data([b"y"], [10**6]),
    "delete_data": lambda s: s.delete_data([1]),
    "store_flat_vectors": lambda s: s.store_flat_vectors(np.ones((1, DIM), dtype=np.float32), [10**6]),
    "delete_flat_vectors": lambda s: s.delete_flat_vectors([1], DIM),
    "compact_vectors": lambda s: s.compact_vectors(DIM),
    "batch_index_insert": lambda s: s.batch_index_insert([("b", 1)]),
    "batch_index_delete": lambda s: s.batch_index_delete([(TERMS[0], 1)]),
}


def test_a_page_missing_from_the_trees_is_oserror_in_every_method(tmp_path):
    base = str(tmp_path / "db")
    filled_store(base, 1, seed=6)
    path = data_file(base, 0)
    forge_current_meta(META_MAIN_ROOT, 8, read_meta(path)[1] + 5)(path)
    store = tarnu_vec.TarnuVec(base, 1, 1 << 26)
    for name, method in EVERY_METHOD.items():
        with pytest.raises(OSError, match="^LMDB: MDB_PAGE_NOTFOUND") as raised:
            method(store)
        assert type(raised.value) is OSError, name
