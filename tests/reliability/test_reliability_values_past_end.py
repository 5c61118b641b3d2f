"""Keys and values that run past the end of data.mdb. A forged file of full length
passes the open's checks, but LMDB does not check a node's data size or where its
overflow pages lie: a value can begin in the file and end past it, and reading it
through the map would end the process with SIGBUS. Every method that meets such a
value raises OSError instead; the others, and every healthy value, read as before,
also while another process grows the file and the map, and in a process with no
file descriptor to spare or no /proc."""

import os
import shutil
import struct
import subprocess

import lmdb
import numpy as np
import pytest

import tarnu_vec
from child_process import run_python, start_python
from shard_files import (
    F_BIGDATA,
    data_file,
    last_page_end,
    leaf_node_of,
    node_data,
    read_meta,
    set_node_data_size,
    set_node_key_size,
    set_overflow_page,
)

DIM = 8  # a full page of 256 records is 10,240 bytes: a run of three overflow pages
VECTORS = 4 * 256
RECORDS = 300
# Its key (01 00 ... 00) sorts before every page and index key: of the methods
# here, only get_data of it and a range over every key meet it.
BIG_RECORD = 1
FORGED_PAGE_KEY = b"p" + (1).to_bytes(4, "big")
FORGED_RECORD_SIZE = 6_815_744  # 6.5 MB
TERMS = ["term0", "term1", "term2"]

# What each method is asked, as the child evaluates it with the store as `s`.
METHODS = {
    "get_data": f"s.get_data([{BIG_RECORD}, 2, 3])",
    "get_data of others": "s.get_data([2, 3, 200])",
    "search_flat": "s.search_flat(np.ones(DIM, dtype=np.float32), None, 10)",
    "filtered search_flat": "s.search_flat(np.ones(DIM, dtype=np.float32), s.get_ids_from_filter((0, 'term1')), 10)",
    "term filter": "sorted(s.get_ids_from_filter((0, 'term0')).to_list())",
    "range filter": "sorted(s.get_ids_from_filter((1, '', '~')).to_list())",
    "store_data": "s.store_data(['new', 'again'], [10**6, 7])",
    "delete_data": "s.delete_data([5, 6, 10**7])",
    "store_flat_vectors": "s.store_flat_vectors(np.ones((3, DIM), dtype=np.float32), [10**6, 1, 2])",
    "delete_flat_vectors": "s.delete_flat_vectors([1, 2, 3], DIM)",
    "compact_vectors": "s.compact_vectors(DIM)",
    "batch_index_insert": "s.batch_index_insert([('b', 1), ('term0', 500)])",
    "batch_index_delete": "s.batch_index_delete([('term0', 3), ('term1', 1)])",
    "get_data_count": "s.get_data_count()",
}
# The methods whose reads are handed the forged value.
MEET_THE_PAGE = {"search_flat", "filtered search_flat", "range filter", "store_flat_vectors",
                 "delete_flat_vectors", "compact_vectors"}
MEET_THE_RECORD = {"get_data", "range filter"}
MEET_THE_KEY = {"range filter"}

# Opens the store, runs one method and prints "ok" and what it returned (sets as
# sorted lists), or "oserror" and the message. A signal ends the process. With
# argv[3] "no descriptors" the process has no file descriptor left from before
# its first read; with "no /proc" nothing is mounted at /proc for it, or it
# prints "unavailable" when it cannot hide /proc. It leaves by os._exit, as a
# leak checker's report at exit reads /proc.
CALL = """
    import ctypes, os, sys
    from descriptor_limit import use_up_descriptors
    limit = sys.argv[3]
    if limit == "no /proc":
        libc = ctypes.CDLL(None, use_errno=True)
        CLONE_NEWNS, CLONE_NEWUSER, MS_REC, MS_PRIVATE = 0x20000, 0x10000000, 0x4000, 0x40000
        # Before any thread starts: a process of several threads cannot unshare.
        hidden = (libc.unshare(CLONE_NEWNS) == 0 or libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) and \\
            libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0 and \\
            libc.mount(b"none", b"/proc", b"tmpfs", 0, None) == 0 and not os.path.exists("/proc/self")
        if not hidden:
            print("unavailable", flush=True)
            os._exit(0)
    import numpy as np
    import tarnu_vec
    DIM = %d
    s = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 26)
    if limit == "no descriptors":
        held = use_up_descriptors()
    try:
        result = eval(sys.argv[2])
    except OSError as error:
        print("oserror", type(error).__name__, error)
    else:
        print("ok", repr(result))
    sys.stdout.flush()
    os._exit(0)
""" % DIM
def call_in_child(base, method, limit="none", calls=None):
    child = run_python(CALL, base, calls or METHODS[method], limit, timeout=60)
    assert child.returncode == 0, f"{method}: ended by signal {-child.returncode}:\n{child.stdout}\n{child.stderr}"
    answer = child.stdout.strip()
    if answer == "unavailable":
        pytest.skip("this process may not hide /proc from a child")
    return answer


def lmdb_value(base, key):
    env = lmdb.open(os.path.join(base, "shard_0"), readonly=True, lock=False, create=False)
    try:
        with env.begin() as txn:
            return bytes(txn.get(key))
    finally:
        env.close()


def fill(base):
    store = tarnu_vec.TarnuVec(base, 1, 1 << 26)
    ids = list(range(RECORDS))
    store.store_data([b"r" * 9000 if i == BIG_RECORD else f"record {i}" for i in ids], ids)
    store.batch_index_insert([(TERMS[i % 3], i) for i in ids])
    rng = np.random.default_rng(1)
    store.store_flat_vectors(rng.standard_normal((VECTORS, DIM), dtype=np.float32), list(range(VECTORS)))
    del store


def forge_overflow_page(base):
    """Points vector page 1's overflow run at the last used page: its 10,240 bytes
    then start 16 bytes into that page and run past the file's end."""
    path = data_file(base, 0)
    node = leaf_node_of(path, FORGED_PAGE_KEY)
    page_size, last_page, _ = read_meta(path)
    flags, size, data = node_data(path, node)
    with open(path, "rb") as file:
        file.seek(data)
        first = struct.unpack("<Q", file.read(8))[0]
        file.seek(first * page_size + 16)
        # The node found is the one the lmdb package reads.
        assert (size, file.read(size)) == (256 * (8 + 4 * DIM), lmdb_value(base, FORGED_PAGE_KEY))
    assert os.path.getsize(path) == last_page_end(path), "a file of full length: the open reads no page"
    set_overflow_page(path, node, last_page)


def forge_record_size(base):
    """Raises the 9,000-byte record's data size to 6.5 MB, past the file's end."""
    path = data_file(base, 0)
    key = struct.pack("<q", BIG_RECORD)
    node = leaf_node_of(path, key)
    assert node_data(path, node)[1] == len(lmdb_value(base, key))
    assert os.path.getsize(path) < FORGED_RECORD_SIZE
    set_node_data_size(path, node, FORGED_RECORD_SIZE)


def forge_key_size(base):
    """Raises the key size of a small record's node to 65,535 bytes, on a leaf page
    near enough to the file's end that the key runs past it (and so does its data,
    which follows the key). That key only a walk over every key meets: another
    record's key, or a page's, is never it."""
    path = data_file(base, 0)
    for ident in range(2, RECORDS):
        node = leaf_node_of(path, struct.pack("<q", ident))
        flags, _, data = node_data(path, node)
        if not flags & F_BIGDATA and node + 8 + 65535 > os.path.getsize(path) and chr(ident & 0xFF) < "p":
            set_node_key_size(path, node, 65535)
            return
    pytest.fail("no record's node lies near enough to the file's end")


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The healthy store and a forged copy of it per forgery, never written to."""
    root = tmp_path_factory.mktemp("values")
    healthy = str(root / "healthy")
    fill(healthy)
    forged = {}
    for forge in (forge_overflow_page, forge_record_size, forge_key_size):
        forged[forge.__name__] = str(root / forge.__name__)
        shutil.copytree(healthy, forged[forge.__name__])
        forge(forged[forge.__name__])
    return healthy, forged


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "forge, meets",
    [("forge_overflow_page", MEET_THE_PAGE), ("forge_record_size", MEET_THE_RECORD), ("forge_key_size", MEET_THE_KEY)],
)
def test_a_value_past_the_file_end_is_oserror_where_met_and_nothing_else_changes(tmp_path, stores, forge, meets,
                                                                              method):
    healthy, forged = stores
    copies = {}
    for name, base in (("healthy", healthy), ("forged", forged[forge])):
        copies[name] = str(tmp_path / name)
        shutil.copytree(base, copies[name])
    answer = call_in_child(copies["forged"], method)
    if method in meets:
        assert answer.startswith("oserror OSError LMDB: MDB_CORRUPTED: "), answer
    else:
        assert answer == call_in_child(copies["healthy"], method)
        assert answer.startswith("ok ")


# The check finds the map with what it has: LMDB's key and the data file that LMDB keeps open.
LIMITS = ["no descriptors", "no /proc"]


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize(
    "forge, method",
    [(forge, method) for forge, meets in
     [("forge_overflow_page", MEET_THE_PAGE), ("forge_record_size", MEET_THE_RECORD), ("forge_key_size", MEET_THE_KEY)]
     for method in sorted(meets)],
)
def test_a_value_past_the_file_end_is_oserror_without_descriptors_or_proc(tmp_path, stores, forge, method, limit):
    base = str(tmp_path / "forged")
    shutil.copytree(stores[1][forge], base)
    answer = call_in_child(base, method, limit)
    assert answer.startswith("oserror OSError LMDB: MDB_CORRUPTED: "), answer


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("method", METHODS)
def test_healthy_values_read_as_before_without_descriptors_or_proc(tmp_path, stores, method, limit):
    copies = {}
    for name in ("plain", "limited"):
        copies[name] = str(tmp_path / name)
        shutil.copytree(stores[0], copies[name])
    answer = call_in_child(copies["limited"], method, limit)
    assert answer == call_in_child(copies["plain"], method)
    assert answer.startswith("ok ")


@pytest.mark.parametrize("limit", LIMITS)
def test_a_new_store_writes_and_reads_without_descriptors_or_proc(tmp_path, limit):
    """The first writes meet no map to find: what a writer reads of an empty
    snapshot it wrote itself."""
    calls = ("[s.store_data(['a', 'b'], [1, 2]), s.batch_index_insert([('t', 1)]),"
             " s.store_flat_vectors(np.ones((300, DIM), dtype=np.float32), list(range(300))),"
             " s.delete_flat_vectors([5], DIM), s.compact_vectors(DIM),"
             " s.get_data([1, 2, 3]), s.get_ids_from_filter((1, '', '~')).to_list(),"
             " len(s.search_flat(np.ones(DIM, dtype=np.float32), None, 1000))]")
    answer = call_in_child(str(tmp_path / "db"), "a new store's session", limit, calls)
    assert answer == "ok [None, None, None, None, 1, ['a', 'b', None], [1], 299]"


def test_a_refused_value_leaves_the_shard_as_it_was(tmp_path, stores):
    """The writes that meet the value are rolled back, and the store keeps working."""
    base = str(tmp_path / "db")
    shutil.copytree(stores[1]["forge_overflow_page"], base)
    before = open(data_file(base, 0), "rb").read()
    child = run_python(
        """
        import sys
        import numpy as np
        import tarnu_vec
        s = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 26)
        for call in sys.argv[2:]:
            try:
                eval(call, {"s": s, "np": np, "DIM": %d})
            except OSError as error:
                print(error)
        """
        % DIM,
        base,
        *(METHODS[name] for name in ("delete_flat_vectors", "compact_vectors", "store_flat_vectors")),
    )
    assert child.returncode == 0, child.stderr
    assert [line.split(":")[:2] for line in child.stdout.splitlines()] == [["LMDB", " MDB_CORRUPTED"]] * 3
    assert open(data_file(base, 0), "rb").read() == before
    store = tarnu_vec.TarnuVec(base, 1, 1 << 26)
    store.store_data(["after"], [10**6])
    assert store.get_data([2, 10**6]) == ["record 2", "after"]


# Appends 3000 vectors and records, with a map of argv[3] bytes, and says "done".
GROWER = """
    import sys
    import numpy as np
    import tarnu_vec
    DIM = %d
    store = tarnu_vec.TarnuVec(sys.argv[1], 1, int(sys.argv[3]))
    ids = list(range(int(sys.argv[2]), int(sys.argv[2]) + 3000))
    store.store_flat_vectors(np.full((len(ids), DIM), 0.5, dtype=np.float32), ids)
    store.store_data([b"g" * 1000] * len(ids), ids)
    print("done", flush=True)
""" % DIM


def test_values_another_process_appends_past_the_end_this_one_saw_are_read(tmp_path):
    """The file grows under another process's commits while this one has the store
    open and has read through it, first within this process's map and then past
    it, so that the map is made again elsewhere: every new value is read."""
    base = str(tmp_path / "db")
    fill(base)
    store = tarnu_vec.TarnuVec(base, 1, 1 << 23)
    query = np.ones(DIM, dtype=np.float32)
    seen = len(store.search_flat(query, None, 10**6))
    for round_, map_size in enumerate([1 << 23, 1 << 26, 1 << 26, 1 << 26]):
        start = 10**5 * (round_ + 1)
        grower = run_python(GROWER, base, start, map_size)
        assert grower.returncode == 0 and grower.stdout.strip() == "done", grower.stderr
        seen += 3000
        assert len(store.search_flat(query, None, 10**6)) == seen
        assert store.get_data([start, start + 2999]) == [b"g" * 1000] * 2
        assert len(store.get_ids_from_filter((1, "", "~")).to_list()) == RECORDS


# Opens the store with a map of 8 MB, leaves itself no file descriptor, then for
# each line read searches, reads two new records and walks every key.
READER_WITHOUT_DESCRIPTORS = """
    import sys
    from descriptor_limit import use_up_descriptors
    import numpy as np
    import tarnu_vec
    s = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 23)
    query = np.ones(%d, dtype=np.float32)
    held = use_up_descriptors()
    print("ready", flush=True)
    for line in sys.stdin:
        start = int(line)
        try:
            print(len(s.search_flat(query, None, 10**6)), s.get_data([start, start + 2999]) == [b"g" * 1000] * 2,
                  len(s.get_ids_from_filter((1, "", "~")).to_list()), flush=True)
        except OSError as error:
            print("oserror", error, flush=True)
""" % DIM


def test_values_another_process_appends_are_read_without_descriptors(tmp_path):
    """As above, in a process with no file descriptor to spare: the map is made
    again elsewhere, and found again, with the descriptor LMDB holds."""
    base = str(tmp_path / "db")
    fill(base)
    reader = start_python(READER_WITHOUT_DESCRIPTORS, base, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "ready\n"
        for round_, map_size in enumerate([1 << 23, 1 << 26, 1 << 26]):
            start = 10**5 * (round_ + 1)
            grower = run_python(GROWER, base, start, map_size)
            assert grower.returncode == 0 and grower.stdout.strip() == "done", grower.stderr
            reader.stdin.write(f"{start}\n")
            reader.stdin.flush()
            assert reader.stdout.readline().split() == [str(VECTORS + 3000 * (round_ + 1)), "True", str(RECORDS)]
    finally:
        reader.stdin.close()
        assert reader.wait(timeout=60) == 0
