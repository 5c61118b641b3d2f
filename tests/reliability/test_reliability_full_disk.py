"""A store opened on a full file system: OSError at open, never SIGBUS from the
lock file's map, nothing deleted, and nothing half made that a later open would
trip over."""

import os
import subprocess
import uuid

import pytest

import tarnu_vec
from child_process import run_python

TMPFS_BYTES = 1 << 20
LOCK_FILE_BYTES = 128 + 2048 * 64  # LMDB's header and reader table for 2048 slots


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 1 MiB tmpfs mounted under tmp_path (needs root)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_BYTES}", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


def fill_leaving(directory, free_bytes):
    """Fills the file system of `directory` until at most `free_bytes` are left; returns the filler's path."""
    filler = directory / f"filler-{uuid.uuid4().hex}"
    stat = os.statvfs(directory)
    to_write = max(0, stat.f_bavail * stat.f_frsize - free_bytes)
    with open(filler, "wb") as out:
        try:
            out.write(b"\0" * to_write)
            out.flush()
        except OSError:
            pass
    return filler


OPEN_AND_WRITE = """
import sys
import tarnu_vec
try:
    store = tarnu_vec.TarnuVec(sys.argv[1], 1, map_size=1 << 20)
except OSError as error:
    print("open:", error)
    raise SystemExit
try:
    store.store_data([b"written"], [1])
    print("stored")
except OSError as error:
    print("write:", error)
"""


# Free space from none to enough for the lock file and a few data pages.
@pytest.mark.parametrize("free_kib", [0, 4, 64, 128, 132, 136, 140, 144, 160, 200])
def test_opening_on_a_full_file_system_raises_deletes_nothing_and_a_later_open_works(small_tmpfs, free_kib):
    filler = fill_leaving(small_tmpfs, free_kib * 1024)
    base = str(small_tmpfs / "db")
    shard = os.path.join(base, "shard_0")
    opened = run_python(OPEN_AND_WRITE, base)
    assert opened.returncode == 0, (opened.returncode, opened.stderr)  # a signal shows as a negative code
    outcome = opened.stdout.strip()
    assert outcome == "stored" or "No space left on device" in outcome, outcome
    if outcome.startswith("open:"):
        assert outcome == "open: IO: No space left on device (os error 28)", outcome
        # What the open made stays, as it was made: empty, for the next open to use.
        left = {name: os.stat(os.path.join(shard, name)) for name in os.listdir(shard)}
        assert "lock.mdb" in left and set(left) <= {"lock.mdb", "data.mdb"}, left
        assert [status.st_size for status in left.values()] == [0] * len(left)
    os.remove(filler)
    # With room again the store opens on the files that were left and works, and
    # keeps what was acknowledged.
    store = tarnu_vec.TarnuVec(base, 1, map_size=1 << 20)
    assert store.get_data([1]) == [b"written" if outcome == "stored" else None]
    store.store_data([b"later"], [2])
    assert store.get_data([2]) == [b"later"]


def test_the_lock_file_is_allocated_at_the_size_lmdb_gives_it(store_path):
    tarnu_vec.TarnuVec(store_path, 1)
    lock_file = os.path.join(store_path, "shard_0", "lock.mdb")
    status = os.stat(lock_file)
    assert status.st_size == LOCK_FILE_BYTES
    assert status.st_blocks * 512 >= LOCK_FILE_BYTES  # no hole left to fault on
