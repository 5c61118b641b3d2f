"""Opening a store: shard directories, environment settings and open failures."""

import gzip
import json
import os
import random
import struct
import zlib

import lmdb
import pytest

from tarnu_vec import TarnuVec

LMDB_MAGIC = 0xBEEFC0DE


def meta_map_size(shard_dir):
    """The map size recorded in the first meta page of an LMDB data file."""
    with open(os.path.join(shard_dir, "data.mdb"), "rb") as data:
        page = data.read(64)
    # Page header (16 bytes), then magic, version, the fixed address and the map size.
    magic, _version, _address, map_size = struct.unpack_from("<IIQQ", page, 16)
    assert magic == LMDB_MAGIC
    return map_size


def test_default_layout(tmp_path):
    store = TarnuVec(str(tmp_path / "db"))
    base = tmp_path / "db"
    assert sorted(os.listdir(base)) == [f"shard_{i}" for i in range(5)]
    for i in range(5):
        assert sorted(os.listdir(base / f"shard_{i}")) == ["data.mdb", "lock.mdb"]
        assert meta_map_size(base / f"shard_{i}") == 200_000_000_000
    assert store.get_data_count() == 0


def test_environment_settings_read_from_the_files(tmp_path):
    old_mask = os.umask(0)
    try:
        store = TarnuVec(str(tmp_path / "db"), num_shards=2, map_size=1 << 24)
    finally:
        os.umask(old_mask)
    store.store_data(["x"], [1])
    for i in range(2):
        shard = tmp_path / "db" / f"shard_{i}"
        for name in ("data.mdb", "lock.mdb"):
            assert os.stat(shard / name).st_mode & 0o777 == 0o644
        assert meta_map_size(shard) == 1 << 24
        # The reader table is sized by the lock file that the store made.
        env = lmdb.open(str(shard), map_size=0, max_readers=1, readonly=True, max_dbs=0)
        try:
            assert env.max_readers() == 2048
            assert env.info()["map_size"] == 1 << 24
            with env.begin() as txn:
                # The unnamed main database holds the records, with no flags.
                assert not any(env.open_db(None).flags(txn).values())
                # No named database was made: the main database holds only records.
                assert all(len(key) == 8 for key, _ in txn.cursor())
        finally:
            env.close()


@pytest.mark.parametrize("num_shards", [1, 3])
def test_shard_count_decides_the_directories(tmp_path, num_shards):
    store = TarnuVec(str(tmp_path / "db"), num_shards)
    assert sorted(os.listdir(tmp_path / "db")) == [f"shard_{i}" for i in range(num_shards)]
    del store


def test_zero_shards_makes_nothing(tmp_path):
    store = TarnuVec(str(tmp_path / "deep" / "db"), num_shards=0)
    assert not (tmp_path / "deep").exists()
    assert store.get_data_count() == 0
    assert store.get_data([]) == []


def test_base_path_used_unchanged(tmp_path, monkeypatch):
    TarnuVec(str(tmp_path / "a" / "b") + "/", num_shards=1)
    assert os.listdir(tmp_path / "a" / "b") == ["shard_0"]
    monkeypatch.chdir(tmp_path)
    TarnuVec("relative", num_shards=1)
    assert os.listdir(tmp_path / "relative") == ["shard_0"]


def test_reopen_with_same_larger_and_smaller_counts(tmp_path):
    base = str(tmp_path / "db")
    store = TarnuVec(base, 2)
    store.store_data(["zero", "one"], [0, 1])
    del store
    assert TarnuVec(base, 2).get_data([0, 1]) == ["zero", "one"]
    # A larger count makes the missing directories and routes elsewhere.
    larger = TarnuVec(base, 4)
    assert sorted(os.listdir(base)) == ["shard_0", "shard_1", "shard_2", "shard_3"]
    assert larger.get_data([0, 1]) == ["zero", "one"]
    larger.store_data(["three"], [3])
    del larger
    # A smaller count leaves the higher shards as they are.
    before = {name: os.stat(os.path.join(base, "shard_3", name)).st_mtime_ns for name in ("data.mdb", "lock.mdb")}
    smaller = TarnuVec(base, 1)
    assert smaller.get_data([0, 3]) == ["zero", None]
    assert smaller.get_data_count() == 1
    after = {name: os.stat(os.path.join(base, "shard_3", name)).st_mtime_ns for name in ("data.mdb", "lock.mdb")}
    assert before == after


def test_map_size_is_not_kept_by_the_store(tmp_path):
    base = str(tmp_path / "db")
    TarnuVec(base, 1, map_size=1 << 22).store_data(["x"], [1])
    # Reopened with a larger map, LMDB records the new size at the next commit.
    store = TarnuVec(base, 1, map_size=1 << 23)
    store.store_data(["y"], [2])
    assert meta_map_size(os.path.join(base, "shard_0")) == 1 << 23
    assert store.get_data([1, 2]) == ["x", "y"]


@pytest.mark.parametrize(
    "make_base, message",
    [
        (lambda tmp: str(tmp / "file"), "IO: Not a directory (os error 20)"),
        (lambda tmp: str(tmp / "file" / "below"), "IO: Not a directory (os error 20)"),
    ],
)
def test_regular_file_in_the_way(tmp_path, make_base, message):
    (tmp_path / "file").write_text("not a directory")
    with pytest.raises(OSError) as raised:
        TarnuVec(make_base(tmp_path))
    assert type(raised.value) is OSError
    assert raised.value.args == (message,)
    assert raised.value.errno is None
    assert os.listdir(tmp_path) == ["file"]


def test_regular_file_as_shard_directory(tmp_path):
    base = tmp_path / "db"
    base.mkdir()
    (base / "shard_1").write_text("")
    with pytest.raises(OSError) as raised:
        TarnuVec(str(base), 3)
    assert raised.value.args == ("IO: File exists (os error 17)",)
    assert sorted(os.listdir(base)) == ["shard_0", "shard_1"]


def test_nul_in_base_path(tmp_path):
    with pytest.raises(OSError) as raised:
        TarnuVec(str(tmp_path / "db") + "\0tail", 2)
    assert type(raised.value) is OSError
    assert str(raised.value).startswith("IO: ")
    assert raised.value.errno is None
    # Nothing is made, neither the path cut at the NUL nor the part after it.
    assert os.listdir(tmp_path) == []


def test_shard_that_is_not_an_lmdb_file(tmp_path):
    base = tmp_path / "db"
    (base / "shard_2").mkdir(parents=True)
    (base / "shard_2" / "data.mdb").write_bytes(b"\x00" * 16384)
    with pytest.raises(OSError) as raised:
        TarnuVec(str(base))
    assert type(raised.value) is OSError
    assert raised.value.args == ("LMDB: MDB_INVALID: File is not an LMDB file",)
    assert raised.value.errno is None and raised.value.strerror is None and raised.value.filename is None
    # Earlier shards stay on disk, later ones are never made.
    assert sorted(os.listdir(base)) == ["shard_0", "shard_1", "shard_2"]
    assert sorted(os.listdir(base / "shard_0")) == ["data.mdb", "lock.mdb"]
    # The earlier shards were closed again: a store over them alone opens.
    assert TarnuVec(str(base), 2).get_data_count() == 0


NOT_LMDB = "LMDB: MDB_INVALID: File is not an LMDB file"
VERSION_MISMATCH = "LMDB: MDB_VERSION_MISMATCH: Database environment version mismatch"
TEXT = " ".join(["A data.mdb that is not an LMDB file is refused by LMDB itself, in its own words."] * 100).encode()


def png_file():
    """A whole 16 x 16 grey PNG image."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes(range(16)) for _ in range(16))
    header = struct.pack(">IIBBBBB", 16, 16, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


FOREIGN_FILES = {
    "text": TEXT[:8192],
    "long text": TEXT,
    "json": json.dumps({"ids": list(range(2000)), "name": "not a store"}).encode(),
    "png": png_file(),
    "gzip": gzip.compress(TEXT),
    "zeros": bytes(16384),
    "zeros 152": bytes(152),
    "1 byte": b"x",
    "151 bytes": TEXT[:151],  # shorter than a meta page header
    **{f"random {n}": random.Random(n).randbytes(n) for n in (152, 153, 1000, 4096, 8192, 8193, 65536, 200_000)},
}


@pytest.mark.parametrize("contents", FOREIGN_FILES.values(), ids=FOREIGN_FILES.keys())
def test_a_data_file_that_is_no_lmdb_file_is_refused_by_lmdb(tmp_path, contents):
    shard = tmp_path / "db" / "shard_0"
    shard.mkdir(parents=True)
    (shard / "data.mdb").write_bytes(contents)
    with pytest.raises(OSError) as raised:
        TarnuVec(str(tmp_path / "db"), 1)
    assert type(raised.value) is OSError
    assert raised.value.args == (NOT_LMDB,) and raised.value.errno is None
    assert (shard / "data.mdb").read_bytes() == contents


def test_random_files_are_refused_by_lmdb(tmp_path):
    rng = random.Random(21)
    for n in range(200):
        shard = tmp_path / f"db{n}" / "shard_0"
        shard.mkdir(parents=True)
        (shard / "data.mdb").write_bytes(rng.randbytes(rng.randint(152, 20_000)))
        with pytest.raises(OSError) as raised:
            TarnuVec(str(tmp_path / f"db{n}"), 1)
        assert raised.value.args == (NOT_LMDB,), n


@pytest.fixture(scope="module")
def real_data_file(tmp_path_factory):
    """The bytes of a store's data.mdb with records in it, and its page size."""
    base = tmp_path_factory.mktemp("real") / "db"
    store = TarnuVec(str(base), 1)
    store.store_data([b"x" * 3000] * 50, list(range(50)))
    del store
    contents = (base / "shard_0" / "data.mdb").read_bytes()
    return contents, struct.unpack_from("<I", contents, 16 + 24)[0]


def forged(contents, changes):
    data = bytearray(contents)
    for offset, value in changes:
        data[offset : offset + len(value)] = value
    return bytes(data)


FLAGS, MAGIC, VERSION, PAGE_SIZE = 10, 16, 20, 16 + 24


# (meta page, offset in it, bytes): LMDB checks the meta flag, the magic and the
# version of page 0, then of page 1, before anything else, and refuses a file
# that fails one: page sizes that would otherwise end the process do not count.
FORGED_METAS = {
    "page 0 without its meta flag": ([(0, FLAGS, b"\x00\x00")], NOT_LMDB),
    "page 1 without its meta flag": ([(1, FLAGS, b"\x00\x00")], NOT_LMDB),
    "page 0 a leaf": ([(0, FLAGS, b"\x02\x00")], NOT_LMDB),
    "page 0 without its meta flag, page size 0": ([(0, FLAGS, b"\x00\x00"), (0, PAGE_SIZE, bytes(4))], NOT_LMDB),
    "page 0 without its meta flag, page size 3000": (
        [(0, FLAGS, b"\x00\x00"), (0, PAGE_SIZE, struct.pack("<I", 3000))], NOT_LMDB),
    "page 1 magic": ([(1, MAGIC, b"\xdf")], NOT_LMDB),
    "page 1 magic, page size 0": ([(1, MAGIC, b"\xdf"), (1, PAGE_SIZE, bytes(4))], NOT_LMDB),
    "page 0 version 2": ([(0, VERSION, struct.pack("<I", 2))], VERSION_MISMATCH),
    "page 1 version 2": ([(1, VERSION, struct.pack("<I", 2))], VERSION_MISMATCH),
    "page 1 version 0, page size 3000": (
        [(1, VERSION, struct.pack("<I", 0)), (1, PAGE_SIZE, struct.pack("<I", 3000))], VERSION_MISMATCH),
    # Page 1 is read at the page size that page 0 gives, 512 bytes into page 0.
    "page 0 page size 512": ([(0, PAGE_SIZE, struct.pack("<I", 512))], NOT_LMDB),
    # LMDB reads page 1 at that offset as an int: a negative one.
    "page 0 page size 2^31": ([(0, PAGE_SIZE, struct.pack("<I", 2**31))], "LMDB: Invalid argument"),
}


@pytest.mark.parametrize("changes, message", FORGED_METAS.values(), ids=FORGED_METAS.keys())
def test_meta_pages_lmdb_would_not_read_are_refused_by_lmdb(tmp_path, real_data_file, changes, message):
    contents, page_size = real_data_file
    contents = forged(contents, [(page * page_size + offset, value) for page, offset, value in changes])
    shard = tmp_path / "db" / "shard_0"
    shard.mkdir(parents=True)
    (shard / "data.mdb").write_bytes(contents)
    with pytest.raises(OSError) as raised:
        TarnuVec(str(tmp_path / "db"), 1)
    assert raised.value.args == (message,) and raised.value.errno is None
    assert (shard / "data.mdb").read_bytes() == contents
    # A flag or version set right again: the file opens with all it held.
    (shard / "data.mdb").write_bytes(real_data_file[0])
    assert TarnuVec(str(tmp_path / "db"), 1).get_data([0, 49]) == [b"x" * 3000] * 2


@pytest.mark.parametrize("name", ["lock.mdb", "data.mdb"])
def test_a_symlink_loop_as_a_shard_file_is_reported_by_lmdb(tmp_path, name):
    shard = tmp_path / "db" / "shard_0"
    shard.mkdir(parents=True)
    os.symlink(name, shard / name)
    with pytest.raises(OSError) as raised:
        TarnuVec(str(tmp_path / "db"), 1)
    assert type(raised.value) is OSError
    assert raised.value.args == ("LMDB: Too many levels of symbolic links",) and raised.value.errno is None
    assert os.readlink(shard / name) == name


def path_of_length(directory, length):
    """A path below `directory` of exactly `length` characters, in names of at most 200."""
    path = str(directory)
    pieces = -(-(length - len(path)) // 201)  # "/" and a name each
    while len(path) < length:
        size = -(-(length - len(path)) // pieces)
        path += "/" + "d" * (size - 1)
        pieces -= 1
    assert len(path) == length
    return path


# A shard path that fits PATH_MAX (4096 with its NUL) while its file names do not.
@pytest.mark.parametrize("spare", [0, 1, 8])
def test_a_shard_path_too_long_for_its_file_names_is_reported_by_lmdb(tmp_path, spare):
    path_max = os.pathconf(tmp_path, "PC_PATH_MAX")
    base = path_of_length(tmp_path, path_max - 1 - spare - len("/shard_0"))
    with pytest.raises(OSError) as raised:
        TarnuVec(base, 1)
    assert type(raised.value) is OSError
    assert raised.value.args == ("LMDB: File name too long",) and raised.value.errno is None
    assert os.listdir(base) == ["shard_0"]


@pytest.mark.parametrize("kept", [0.5, 0.9])
def test_shard_cut_short_is_refused_at_open(tmp_path, kept):
    base = str(tmp_path / "db")
    store = TarnuVec(base, 3)
    store.store_data([b"x" * 3000] * 300, list(range(300)))
    del store
    data_file = os.path.join(base, "shard_1", "data.mdb")
    size = os.path.getsize(data_file)
    os.truncate(data_file, int(size * kept) // 4096 * 4096)
    # Without the check the first read past the end would end the process with SIGBUS.
    with pytest.raises(OSError) as raised:
        TarnuVec(base, 3)
    assert type(raised.value) is OSError
    message = raised.value.args[0]
    assert message.startswith("LMDB: ") and f"{base}/shard_1/data.mdb" in message, message
    # Shard 0 was closed again, and the undamaged shards open on their own.
    assert TarnuVec(base, 1).get_data([0, 3]) == [b"x" * 3000] * 2


def test_map_size_too_large_for_the_address_space(tmp_path):
    with pytest.raises(OSError) as raised:
        TarnuVec(str(tmp_path / "db"), 1, map_size=2**64 - 1)
    assert str(raised.value).startswith("LMDB: ")


@pytest.mark.parametrize("num_shards", [2**60, 2**64 - 1])
def test_shard_count_too_large_is_a_fault(tmp_path, num_shards):
    with pytest.raises(BaseException) as raised:
        TarnuVec(str(tmp_path / "db"), num_shards)
    assert not isinstance(raised.value, Exception)
    assert "capacity" in raised.value.args[0]
    assert not (tmp_path / "db").exists()


def test_close_changes_nothing(store):
    assert store.close() is None
    for _ in range(3):
        assert store.close() is None
    store.store_data(["after close"], [1])
    assert store.get_data([1]) == ["after close"]
    assert store.get_data_count() == 1
    store.delete_data([1])
    assert store.get_data_count() == 0
