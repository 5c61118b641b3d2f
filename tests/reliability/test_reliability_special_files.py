"""Shard files that are no regular files: a FIFO, a directory, a socket, a device.

The open looks at a shard's files before LMDB does, and must never wait there
(opening a FIFO for reading waits for a writer) nor read or allocate anything
but a regular file. What sits at the path is LMDB's to report, in its own words;
each message below is what LMDB 0.9 gives for that file on its own. Each open
runs in a child process, so that a hang fails the test instead of the run."""

import os
import socket
import stat

import pytest

from child_process import run_python

OPEN = """
import sys
import tarnu_vec
try:
    tarnu_vec.TarnuVec(sys.argv[1], 1)
    print("opened")
except OSError as error:
    print(repr((error.args, error.errno)))
"""


def bound_socket(path):
    # A socket's name must be short: bind it from its directory.
    directory, name = os.path.split(path)
    here = os.getcwd()
    os.chdir(directory)
    try:
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(name)
    finally:
        os.chdir(here)


MAKERS = {
    "fifo": os.mkfifo,
    "directory": os.mkdir,
    "socket": bound_socket,
    "/dev/zero": lambda path: os.symlink("/dev/zero", path),
    "/dev/null": lambda path: os.symlink("/dev/null", path),
}

CASES = [
    ("fifo", "data.mdb", "LMDB: Illegal seek"),
    ("fifo", "lock.mdb", "LMDB: Illegal seek"),
    ("directory", "data.mdb", "LMDB: Is a directory"),
    ("directory", "lock.mdb", "LMDB: Is a directory"),
    ("socket", "data.mdb", "LMDB: No such device or address"),
    ("socket", "lock.mdb", "LMDB: No such device or address"),
    ("/dev/zero", "data.mdb", "LMDB: MDB_INVALID: File is not an LMDB file"),
    ("/dev/null", "data.mdb", "LMDB: No such device"),
    ("/dev/zero", "lock.mdb", "LMDB: Invalid argument"),
    ("/dev/null", "lock.mdb", "LMDB: Invalid argument"),
]


@pytest.mark.parametrize("kind, name, message", CASES, ids=[f"{kind} as {name}" for kind, name, _ in CASES])
def test_a_special_file_as_a_shard_file_is_reported_by_lmdb_at_once(tmp_path, kind, name, message):
    shard = tmp_path / "db" / "shard_0"
    shard.mkdir(parents=True)
    MAKERS[kind](str(shard / name))
    before = os.lstat(shard / name)
    opened = run_python(OPEN, tmp_path / "db", timeout=60)
    assert opened.returncode == 0, opened.stderr
    assert opened.stdout.strip() == repr(((message,), None))
    after = os.lstat(shard / name)
    assert (after.st_ino, stat.S_IFMT(after.st_mode)) == (before.st_ino, stat.S_IFMT(before.st_mode))
    # LMDB opens the lock file first: where that fails, nothing makes a data file.
    if name == "lock.mdb":
        assert os.listdir(shard) == ["lock.mdb"]
