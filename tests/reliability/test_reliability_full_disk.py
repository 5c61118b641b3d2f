"""A store opened on a full file system: OSError at open, never SIGBUS from the
lock file's map, nothing deleted, and nothing half made that a later open would
trip over."""

import os
import shutil
import signal
import subprocess
import time
import uuid

import lmdb
import pytest

import tarnu_vec
from child_process import python_command, python_env, run_python, start_python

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


OPEN_FAILING = """
import sys
import tarnu_vec
try:
    tarnu_vec.TarnuVec(sys.argv[1], 1)
    print("opened")
except OSError as error:
    print(error)
"""

# Opens the store, stores 200 records, prints the identity of the files it
# opened, and holds them open until its standard input ends.
OPEN_AND_HOLD = """
import os, sys
import tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], 1)
store.store_data([f"record {i}" for i in range(200)], list(range(200)))
shard = os.path.join(sys.argv[1], "shard_0")
print(*(os.stat(os.path.join(shard, name)).st_ino for name in ("lock.mdb", "data.mdb")), flush=True)
sys.stdin.read()
"""

READ_ALL = """
import sys
import tarnu_vec
values = tarnu_vec.TarnuVec(sys.argv[1], 1).get_data(list(range(200)))
print(sum(value == f"record {i}" for i, value in enumerate(values)))
"""


def wait_for_line(path, line, process):
    """Waits until the file `path` holds `line`, or fails if `process` ends first."""
    while True:
        if os.path.exists(path):
            with open(path) as trace:
                if any(seen.rstrip("\n").endswith(line) for seen in trace):
                    return
        assert process.poll() is None, f"ended before {line!r}"
        time.sleep(0.02)


# The open that fails has made lock.mdb (and, for its second allocation, data.mdb)
# when the allocation's ENOSPC stops it; another process opens the same new store
# and stores 200 records while it is stopped, and holds it open while it goes on.
@pytest.mark.parametrize("failing_allocation", [1, 2], ids=["lock file", "data file"])
def test_an_open_that_fails_deletes_no_file_that_another_process_uses(store_path, tmp_path, failing_allocation):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    trace = tmp_path / "trace"
    env = python_env()
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # LeakSanitizer cannot run under ptrace
    failing = subprocess.Popen(
        ["strace", "-f", "-o", str(trace), "-e", "trace=fallocate",
         "-e", f"inject=fallocate:error=ENOSPC:signal=SIGSTOP:when={failing_allocation}",
         *python_command(OPEN_FAILING, store_path)],
        env=env, stdout=subprocess.PIPE, text=True,
    )
    stopped = None
    try:
        wait_for_line(trace, "--- stopped by SIGSTOP ---", failing)
        with open(trace) as lines:
            stopped = int(lines.readline().split()[0])
        holder = start_python(OPEN_AND_HOLD, store_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            held = holder.stdout.readline().split()
            assert len(held) == 2, held
            os.kill(stopped, signal.SIGCONT)
            out, _ = failing.communicate(timeout=120)
            assert failing.returncode == 0
            assert out.strip() == "IO: No space left on device (os error 28)"
            shard = os.path.join(store_path, "shard_0")
            assert [str(os.stat(os.path.join(shard, name)).st_ino) for name in ("lock.mdb", "data.mdb")] == held
            # A later process shares the holder's files and locks, and finds every record.
            reader = run_python(READ_ALL, store_path)
            assert reader.returncode == 0, reader.stderr
            assert reader.stdout.strip() == "200"
        finally:
            holder.stdin.close()
            assert holder.wait(timeout=120) == 0
    finally:
        if failing.poll() is None:
            failing.kill()  # its tracee, detached, would stay stopped
            if stopped is not None:
                os.kill(stopped, signal.SIGKILL)
            failing.wait()


# Takes as many read transactions at once, each in a reader slot of its own.
MANY_READERS = """
import sys
import lmdb
env = lmdb.open(sys.argv[1], create=False)
readers = [env.begin() for _ in range(int(sys.argv[2]))]
print(len(readers), sum(txn.stat()["entries"] for txn in readers))
"""


def test_blocks_reserved_for_a_small_lock_file_serve_lmdb_when_it_grows_the_file(small_tmpfs):
    base = small_tmpfs / "db"
    shard = str(base / "shard_0")
    os.makedirs(shard)
    peer = lmdb.open(shard, map_size=1 << 20)  # 126 reader slots: 8 KiB
    with peer.begin(write=True) as txn:
        txn.put(b"k", b"v")
    peer.close()
    lock_file = os.path.join(shard, "lock.mdb")
    assert os.path.getsize(lock_file) < LOCK_FILE_BYTES
    fill_leaving(small_tmpfs, 200 * 1024)
    # Alone on the shard, LMDB grows the lock file to the store's 2048 slots.
    store = tarnu_vec.TarnuVec(str(base), 1, map_size=1 << 20)
    status = os.stat(lock_file)
    assert status.st_size == LOCK_FILE_BYTES and status.st_blocks * 512 >= LOCK_FILE_BYTES
    fill_leaving(small_tmpfs, 0)
    # Readers in slots past the old 8 KiB write pages that the file system has no room left for.
    readers = run_python(MANY_READERS, shard, 1000)
    assert readers.returncode == 0, (readers.returncode, readers.stderr)
    assert readers.stdout.split() == ["1000", "1000"]
    assert store.get_data_count() == 1
