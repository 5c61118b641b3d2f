"""Healthy stores read while other threads and processes write them. A read's
snapshot stays what it was, whatever commits come after its transaction began
(ones that empty the shard included), and whatever map sizes the processes give:
no call of a healthy store is refused as damaged, and a map that another process
grew is taken over by a call of this process that has the shard to itself."""

import os
import subprocess
import sys
import textwrap

import pytest
from child_process import python_env, run_python, start_python
from preload_shims import build_preload_library

# Pauses the process once, at its first call of the LMDB function named by
# $PAUSE_AT (mdb_get or mdb_cursor_get): it makes the file $PAUSED, then waits
# until the file $RESUME exists. The call's read transaction is open meanwhile.
# With $REFUSE_PROCESS_VM_READV set, process_vm_readv fails as a sandbox that
# forbids it makes it fail.
PAUSE_ONCE = textwrap.dedent(
    r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <errno.h>
    #include <fcntl.h>
    #include <lmdb.h>
    #include <stdatomic.h>
    #include <stdlib.h>
    #include <string.h>
    #include <sys/uio.h>
    #include <unistd.h>

    static atomic_int paused = 0;

    // The module's LMDB, which it loads after this library: not found by RTLD_NEXT.
    static void* real(const char* name) {
        void* lmdb = dlopen("liblmdb.so.0", RTLD_LAZY | RTLD_NOLOAD);
        return dlsym(lmdb != NULL ? lmdb : RTLD_NEXT, name);
    }

    static void pause_once(const char* name) {
        const char* at = getenv("PAUSE_AT");
        if (at == NULL || strcmp(at, name) != 0 || atomic_exchange(&paused, 1)) return;
        close(open(getenv("PAUSED"), O_CREAT | O_WRONLY, 0644));
        while (access(getenv("RESUME"), F_OK) != 0) usleep(1000);
    }

    int mdb_get(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data) {
        int (*get)(MDB_txn*, MDB_dbi, MDB_val*, MDB_val*) = real("mdb_get");
        pause_once("mdb_get");
        return get(txn, dbi, key, data);
    }

    int mdb_cursor_get(MDB_cursor* cursor, MDB_val* key, MDB_val* data, MDB_cursor_op op) {
        int (*get)(MDB_cursor*, MDB_val*, MDB_val*, MDB_cursor_op) = real("mdb_cursor_get");
        pause_once("mdb_cursor_get");
        return get(cursor, key, data, op);
    }

    ssize_t process_vm_readv(pid_t pid, const struct iovec* local, unsigned long local_count,
                             const struct iovec* remote, unsigned long remote_count, unsigned long flags) {
        if (getenv("REFUSE_PROCESS_VM_READV") != NULL) {
            errno = EPERM;
            return -1;
        }
        ssize_t (*read)(pid_t, const struct iovec*, unsigned long, const struct iovec*, unsigned long,
                        unsigned long) = dlsym(RTLD_NEXT, "process_vm_readv");
        return read(pid, local, local_count, remote, remote_count, flags);
    }
    """
)


@pytest.fixture(scope="module")
def pause_once(tmp_path_factory):
    return build_preload_library(tmp_path_factory.mktemp("shim"), "pause_once", PAUSE_ONCE)


DIM = 4

# What each read is, the store it reads (one shard, one entry of its kind), the
# LMDB call it pauses at, and the commits that then empty the shard.
READS = {
    "get_data": ("s.get_data([1])", "s.store_data(['one'], [1])", "mdb_get",
                 "s.store_data(['two'], [2]); s.delete_data([1, 2])"),
    "search_flat": ("[i for _, i in s.search_flat(np.ones(DIM, dtype=np.float32), None, 5)]",
                    "s.store_flat_vectors(np.ones((1, DIM), dtype=np.float32), [1])", "mdb_cursor_get",
                    "s.store_flat_vectors(np.ones((1, DIM), dtype=np.float32), [2]); "
                    "s.delete_flat_vectors([1, 2], DIM); s.compact_vectors(DIM)"),
    "range filter": ("s.get_ids_from_filter((1, 'a', 'z')).to_list()", "s.batch_index_insert([('a', 1)])",
                     "mdb_cursor_get", "s.batch_index_insert([('b', 2)]); s.batch_index_delete([('a', 1), ('b', 2)])"),
}
EXPECTED = {"get_data": "['one']", "search_flat": "[1]", "range filter": "[1]"}

# Reads in a thread of a fresh process while the shard is emptied, by commits of
# another thread of it ("thread") or of another process through the lmdb
# package ("process"), between the read's transaction and its first lookup.
# Prints what the read returned, then the store's entry count.
READ_WHILE_EMPTIED = """
    import os, subprocess, sys, threading, time
    import numpy as np
    import tarnu_vec
    base, read, empty, writer, paused, resume = sys.argv[1:7]
    DIM = %d
    s = tarnu_vec.TarnuVec(base, 1, 1 << 26)
    out = []
    def reader():
        try:
            out.append(repr(eval(read)))
        except BaseException as error:
            out.append(type(error).__name__ + ": " + str(error))
    thread = threading.Thread(target=reader)
    thread.start()
    while not os.path.exists(paused):
        time.sleep(0.001)
    if writer == "thread":
        exec(empty)
    else:
        subprocess.run([sys.executable, "-c", '''
    import sys, lmdb
    env = lmdb.open(sys.argv[1] + "/shard_0", max_readers=2048, max_dbs=1)
    with env.begin(write=True) as txn:
        txn.put(b"x", b"y")
    with env.begin(write=True) as txn:
        txn.drop(env.open_db(txn=txn), delete=False)
    ''', base], check=True, env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    open(resume, "w").close()
    thread.join()
    print(out[0])
    print(s.get_data_count())
""" % DIM


def read_while_emptied(tmp_path, pause_once, method, writer, **env_settings):
    """Runs READ_WHILE_EMPTIED on a new one-shard store; returns its lines."""
    read, fill, pause_at, empty = READS[method]
    base = str(tmp_path / "db")
    made = run_python("import sys, numpy as np, tarnu_vec\nDIM = %d\ns = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 26)\n"
                      "%s\n" % (DIM, fill), base)
    assert made.returncode == 0, made.stderr
    env = python_env()
    paused, resume = str(tmp_path / "paused"), str(tmp_path / "resume")
    env.update(LD_PRELOAD=f"{os.environ.get('LD_PRELOAD', '')} {pause_once}".strip(), PAUSE_AT=pause_at,
               PAUSED=paused, RESUME=resume, **env_settings)
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(READ_WHILE_EMPTIED), base, read, empty, writer, paused, resume],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert child.returncode == 0, child.stderr
    return child.stdout.splitlines()


@pytest.mark.parametrize("writer", ["thread", "process"])
@pytest.mark.parametrize("method", READS)
def test_a_read_returns_its_snapshot_after_commits_that_empty_the_shard(tmp_path, pause_once, method, writer):
    assert read_while_emptied(tmp_path, pause_once, method, writer) == [EXPECTED[method], "0"]


def test_where_the_kernel_will_not_say_whether_bytes_can_be_read_such_a_read_is_refused(tmp_path, pause_once):
    assert read_while_emptied(tmp_path, pause_once, "get_data", "process", REFUSE_PROCESS_VM_READV="1") == [
        "OSError: LMDB: MDB_CORRUPTED: Located page was wrong type", "0"]


# Writes for `seconds` into a store of `shards` shards: objects of mixed sizes,
# vectors, index entries, deletes and compactions, so that its pages are
# rewritten, freed, reused and the file grows. With `step` non-zero it begins at
# a map of `step` bytes and reopens with `step` more at each "MDB_MAP_FULL".
WRITER = """
    import random, sys, time
    import numpy as np
    import tarnu_vec
    base, shards, map_size, step, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    DIM = %d
    rng = random.Random()
    s = tarnu_vec.TarnuVec(base, shards, map_size)
    end, n = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        ids = [rng.randrange(1, 3000) for _ in range(16)]
        try:
            s.store_data(["x" * rng.randrange(10, 5000) for _ in ids], ids)
            s.store_flat_vectors(np.full((8, DIM), n, dtype=np.float32), ids[:8])
            s.batch_index_insert([(f"t{i %% 7}", i) for i in ids])
            if n %% 3 == 0:
                s.delete_data(ids[:12])
                s.delete_flat_vectors(ids[:6], DIM)
                s.batch_index_delete([(f"t{i %% 7}", i) for i in ids[:12]])
            if n %% 20 == 0:
                s.compact_vectors(DIM)
        except OSError as error:
            if step and "MDB_MAP_FULL" in str(error):
                map_size += step
                del s
                s = tarnu_vec.TarnuVec(base, shards, map_size)
            else:
                raise
        n += 1
""" % DIM

# Reopens the store with a map of `map_size` bytes for `seconds`, and in each
# round reads it every way (and with `store` "1" stores into it too). Prints the
# rounds, then one line per failure. A store's "MDB_MAP_FULL" is what a small map
# gives: not a failure.
READER = """
    import random, sys, time
    import numpy as np
    import tarnu_vec
    base, shards, map_size, seconds, store = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5] == "1"
    DIM = %d
    rng = random.Random()
    query = np.ones(DIM, dtype=np.float32)
    end, rounds = time.monotonic() + seconds, 0
    failures = []
    while time.monotonic() < end:
        rounds += 1
        try:
            s = tarnu_vec.TarnuVec(base, shards, map_size)
            if store:
                try:
                    s.store_data(["r"] * 3, [rng.randrange(3000, 4000) for _ in range(3)])
                except OSError as error:
                    if "MDB_MAP_FULL" not in str(error):
                        raise
            s.get_data([rng.randrange(1, 3000) for _ in range(40)])
            s.search_flat(query, None, 5)
            only = s.get_ids_from_filter((3, [(0, "t1"), (1, "t2", "t4"), (4, (0, "t5"))]))
            s.search_flat(query, only, 5)
            del s, only
        except BaseException as error:
            failures.append(f"{type(error).__name__}: {error}")
    print(rounds)
    for failure in failures:
        print(failure)
""" % DIM


def run_beside_writers(base, shards, writers, readers):
    """Starts every writer and reader (argument lists), waits for all, and returns
    the readers' rounds and failures."""
    writing = [start_python(WRITER, *args, stderr=subprocess.PIPE, text=True) for args in writers]
    reading = [start_python(READER, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for args in readers]
    rounds, failures = 0, []
    for reader in reading:
        out, err = reader.communicate(timeout=600)
        assert reader.returncode == 0, err
        lines = out.splitlines()
        rounds += int(lines[0])
        failures += lines[1:]
    for writer in writing:
        _, err = writer.communicate(timeout=600)
        assert writer.returncode == 0, err
    return rounds, failures


SECONDS = 20


def test_readers_that_reopen_with_a_small_map_beside_writers_that_grow_the_file(tmp_path):
    base = str(tmp_path / "db")
    made = run_python("import sys, tarnu_vec\ntarnu_vec.TarnuVec(sys.argv[1], 1, 8 << 30)", base)
    assert made.returncode == 0, made.stderr
    rounds, failures = run_beside_writers(
        base, 1, [(base, 1, 8 << 30, 0, SECONDS)] * 2, [(base, 1, 1 << 20, SECONDS, "0")] * 2)
    assert rounds > 0
    assert failures == []


def test_openers_with_a_small_map_beside_a_writer_that_steps_its_map_up(tmp_path):
    base = str(tmp_path / "db")
    step = 2 << 20
    made = run_python("import sys, tarnu_vec\ntarnu_vec.TarnuVec(sys.argv[1], 4, %d)" % step, base)
    assert made.returncode == 0, made.stderr
    rounds, failures = run_beside_writers(
        base, 4, [(base, 4, step, step, SECONDS)], [(base, 4, step, SECONDS, "1")] * 3)
    assert rounds > 0
    assert failures == []


# Grows shard 0 of argv[1] far past a 1 MiB map, through the lmdb package.
GROW = """
    import sys, lmdb
    env = lmdb.open(sys.argv[1] + "/shard_0", max_readers=2048, max_dbs=1, map_size=1 << 30)
    with env.begin(write=True) as txn:
        for i in range(2000):
            txn.put(b"grow" + i.to_bytes(4, "big"), bytes(4000))
"""

# In a process whose map of the store is 1 MiB: a read paused inside its
# transaction (at its first mdb_get) while another process grows the file; then
# other reads of the same shard, from another thread and from one call's filter
# leaves at once; then the paused read goes on. Prints what each returned.
READS_WAIT_FOR_A_READ = """
    import os, subprocess, sys, threading, time
    import tarnu_vec
    from child_process import run_python
    base, paused, resume, grow = sys.argv[1:5]
    s = tarnu_vec.TarnuVec(base, 1, 1 << 20)
    results = {}
    def call(name, work):
        try:
            results[name] = repr(work())
        except BaseException as error:
            results[name] = type(error).__name__ + ": " + str(error)
    first = threading.Thread(target=call, args=("paused read", lambda: s.get_data([1])))
    first.start()
    while not os.path.exists(paused):
        time.sleep(0.001)
    grown = run_python(grow, base)
    assert grown.returncode == 0, grown.stderr
    later = [threading.Thread(target=call, args=("read", lambda: s.get_data([1, 2]))),
             threading.Thread(target=call, args=("leaves", lambda: sorted(s.get_ids_from_filter(
                 (3, [(0, "a"), (1, "a", "b"), (1, "a", "c"), (0, "b")])).to_list())))]
    for thread in later:
        thread.start()
    time.sleep(0.5)  # they wait for the paused read
    open(resume, "w").close()
    for thread in [first] + later:
        thread.join()
    for name in ("paused read", "read", "leaves"):
        print(name, results[name])
"""


@pytest.mark.concurrency
def test_reads_that_meet_a_grown_map_wait_for_this_process_s_other_reads_and_take_it_over(tmp_path, pause_once):
    base = str(tmp_path / "db")
    made = run_python("import sys, tarnu_vec\ns = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 20)\n"
                      "s.store_data(['one', 'two'], [1, 2])\ns.batch_index_insert([('a', 1), ('b', 2)])", base)
    assert made.returncode == 0, made.stderr
    env = python_env()
    paused, resume = str(tmp_path / "paused"), str(tmp_path / "resume")
    env.update(LD_PRELOAD=f"{os.environ.get('LD_PRELOAD', '')} {pause_once}".strip(), PAUSE_AT="mdb_get",
               PAUSED=paused, RESUME=resume)
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(READS_WAIT_FOR_A_READ), base, paused, resume, textwrap.dedent(GROW)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["paused read ['one']", "read ['one', 'two']", "leaves [1, 2]"]


# In a process whose map of the store is 1 MiB, while another process (the lmdb
# package) holds shard 0's writer after growing the file: two store_data calls of
# this process wait for that writer; a get_data meanwhile raises MDB_MAP_RESIZED
# at once, rather than wait for another process's writer; once the writer is let
# go, both store_data calls take the grown map over. Prints what each did.
A_READ_BESIDE_A_WAITING_WRITE = """
    import os, subprocess, sys, threading, time
    import tarnu_vec
    from child_process import start_python
    base, holding, release, grow = sys.argv[1:5]
    s = tarnu_vec.TarnuVec(base, 1, 1 << 20)
    holder = start_python(grow + '''
    import os, time
    txn = env.begin(write=True)
    open(sys.argv[2], "w").close()
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.001)
    txn.abort()
    ''', base, holding, release)
    while not os.path.exists(holding):
        time.sleep(0.001)
    results = {}
    def store(ident):
        s.store_data([f"stored {ident}"], [ident])
    writers = [threading.Thread(target=store, args=(ident,)) for ident in (3, 4)]
    for writer in writers:
        writer.start()
    time.sleep(2)  # the store_data calls wait for the other process's writer
    try:
        results["read"] = repr(s.get_data([1]))
    except OSError as error:
        results["read"] = str(error)
    open(release, "w").close()
    for writer in writers:
        writer.join()
    assert holder.wait() == 0
    print(results["read"].split(":")[1].strip())
    print(s.get_data([1, 3, 4]))
"""


@pytest.mark.concurrency
def test_a_read_that_meets_a_grown_map_beside_this_process_s_waiting_write_raises_map_resized(tmp_path):
    base = str(tmp_path / "db")
    made = run_python("import sys, tarnu_vec\ns = tarnu_vec.TarnuVec(sys.argv[1], 1, 1 << 20)\n"
                      "s.store_data(['one'], [1])", base)
    assert made.returncode == 0, made.stderr
    child = run_python(A_READ_BESIDE_A_WAITING_WRITE, base, tmp_path / "holding", tmp_path / "release",
                       textwrap.dedent(GROW))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["MDB_MAP_RESIZED", "['one', 'stored 3', 'stored 4']"]
