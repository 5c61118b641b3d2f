"""Processes that open one store at the same moment, as the workers of a pool do
at start-up: each opens it, whichever of them makes a shard's files, and the
open checks judge a file only by what they read of it together."""

import os
import subprocess
import sys
import textwrap

import pytest
from child_process import run_python
from preload_shims import build_preload_library

# Runs the command in $BEFORE_FIRST_DATA_READ once, just before the process's
# first pread of a file named data.mdb: another process then writes the file
# between this process's open of it and its first read.
PEER_BEFORE_FIRST_READ = textwrap.dedent(
    r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <limits.h>
    #include <stdatomic.h>
    #include <stdio.h>
    #include <stdlib.h>
    #include <string.h>
    #include <sys/types.h>
    #include <unistd.h>

    static atomic_int done = 0;

    static void before_read(int fd) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) return;
        target[n] = 0;
        if (n < 9 || strcmp(target + n - 9, "/data.mdb") != 0) return;
        const char* command = getenv("BEFORE_FIRST_DATA_READ");
        if (command == NULL || atomic_exchange(&done, 1)) return;
        char copy[4096];
        snprintf(copy, sizeof copy, "%s", command);
        unsetenv("LD_PRELOAD");
        if (system(copy) != 0) abort();
    }

    ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
        static ssize_t (*real)(int, void*, size_t, off_t);
        if (real == 0) real = dlsym(RTLD_NEXT, "pread");
        before_read(fd);
        return real(fd, buffer, size, offset);
    }

    ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
        static ssize_t (*real)(int, void*, size_t, off_t);
        if (real == 0) real = dlsym(RTLD_NEXT, "pread64");
        before_read(fd);
        return real(fd, buffer, size, offset);
    }
    """
)


@pytest.fixture(scope="module")
def peer_before_first_read(tmp_path_factory):
    return build_preload_library(tmp_path_factory.mktemp("shim"), "peer_before_first_read", PEER_BEFORE_FIRST_READ)


def test_a_peer_that_makes_the_files_between_the_open_and_its_first_read(tmp_path, peer_before_first_read):
    """The empty data.mdb that another opener's block reservation leaves, made into
    an environment by that opener just before this process first reads it."""
    base = tmp_path / "db"
    shard = base / "shard_0"
    shard.mkdir(parents=True)
    (shard / "data.mdb").touch()
    peer = f"{sys.executable} -c \"import lmdb; lmdb.open('{shard}', max_readers=2048).close()\""
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            """
            import sys
            import tarnu_vec
            store = tarnu_vec.TarnuVec(sys.argv[1], 1)
            store.store_data(["opened"], [7])
            print(store.get_data([7])[0])
            """
        ), str(base)],
        # After a sanitizer's runtime, which must come first.
        env={**os.environ, "LD_PRELOAD": f"{os.environ.get('LD_PRELOAD', '')} {peer_before_first_read}".strip(),
             "BEFORE_FIRST_DATA_READ": peer,
             "PYTHONPATH": os.pathsep.join(sys.path)},
        capture_output=True, text=True, timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "opened\n"
    assert os.path.getsize(shard / "data.mdb") >= 2 * 4096, "the peer made the environment"


# Eight processes, forked before any of them uses a store, open a new 16-shard
# store together in each round, and each stores one object in it. Prints every
# failure, then the entry count of each round's store.
OPENERS = """
    import multiprocessing, sys
    import tarnu_vec

    base, rounds, processes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

    def opener(worker, barrier, failures):
        for round in range(rounds):
            barrier.wait()
            try:
                store = tarnu_vec.TarnuVec(f"{base}/r{round}", 16)
                store.store_data([worker], [worker])
                del store
            except BaseException as error:
                failures.put(f"round {round}, worker {worker}: {type(error).__name__}: {error}")

    context = multiprocessing.get_context("fork")
    barrier, failures = context.Barrier(processes), context.Queue()
    workers = [context.Process(target=opener, args=(w, barrier, failures)) for w in range(processes)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(worker.exitcode == 0 for worker in workers)
    while not failures.empty():
        print("failed", failures.get())
    for round in range(rounds):
        print(tarnu_vec.TarnuVec(f"{base}/r{round}", 16).get_data_count())
"""


def test_eight_processes_open_one_new_store_at_once_round_after_round(tmp_path):
    rounds, processes = 100, 8
    child = run_python(OPENERS, tmp_path, rounds, processes, timeout=600)
    assert child.returncode == 0, child.stderr
    assert [line for line in child.stdout.splitlines() if line.startswith("failed")] == []
    assert child.stdout.splitlines() == [str(processes)] * rounds
