"""Stores in more than one process."""

import os
import select
import signal
import subprocess
import sys
import textwrap

import lmdb
import pytest
from forked_children import REAP_CHILDREN
from sanitizers import without_sanitizer

FORK_AFTER_POOL = textwrap.dedent(
    """
    import os, sys, warnings, tarnu_vec
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    base = sys.argv[1]
    parent = tarnu_vec.TarnuVec(base + "/parent", 5)
    parent.store_data(list(range(100)), list(range(100)))  # the pool is running now
    pid = os.fork()
    if pid == 0:
        try:
            child = tarnu_vec.TarnuVec(base + "/child", 5)
            child.store_data(["c"] * 50, list(range(50)))
            ok = child.get_data(list(range(51))) == ["c"] * 50 + [None] and child.get_data_count() == 50
            child.delete_data(list(range(25)))
            ok = ok and child.get_data_count() == 25
            os._exit(0 if ok else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), parent.get_data([1, 99]), parent.get_data_count())
    """
)


def test_forked_child_uses_a_store_of_its_own(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", FORK_AFTER_POOL, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "[1,", "99]", "100"]


def test_two_processes_share_a_store(tmp_path):
    base = str(tmp_path / "db")
    writer = textwrap.dedent(
        """
        import sys, tarnu_vec
        store = tarnu_vec.TarnuVec(sys.argv[1], 3)
        store.store_data([f"from {sys.argv[2]}"] * 20, list(range(int(sys.argv[2]), int(sys.argv[2]) + 20)))
        """
    )
    processes = [
        subprocess.Popen([sys.executable, "-c", writer, base, str(start)], stderr=subprocess.PIPE)
        for start in (0, 100, 200)
    ]
    for process in processes:
        assert process.wait(timeout=120) == 0, process.stderr.read()
    import tarnu_vec

    store = tarnu_vec.TarnuVec(base, 3)
    assert store.get_data([5, 105, 205]) == ["from 0", "from 100", "from 200"]
    assert store.get_data_count() == 60


FORK_DURING_START = textwrap.dedent(
    """
    import os, signal, sys, threading, time, warnings, tarnu_vec
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    base, others = sys.argv[1], sys.argv[2]
    parent = tarnu_vec.TarnuVec(base + "/parent", 6)
    stop = threading.Event()

    def open_and_release(k):
        while not stop.is_set():
            store = tarnu_vec.TarnuVec(f"{base}/shared{k % 2}", 4)
            store.store_data([k], [k])
            store.close()
            k += 2

    threads = [threading.Thread(target=parent.store_data, args=(list(range(60)), list(range(60))))]
    if others == "stores":
        threads += [threading.Thread(target=open_and_release, args=(k,)) for k in range(3)]
    for thread in threads:
        thread.start()
    children = []
    for i in range(25):  # the first forks come while the pool starts
        pid = os.fork()
        if pid == 0:
            child = tarnu_vec.TarnuVec(f"{base}/child{i}", 6)
            child.store_data(list(range(30)), list(range(30)))
            os._exit(0 if child.get_data([5, 29]) == [5, 29] else 1)
        children.append(pid)
    stop.set()
    for thread in threads:
        thread.join()
    """
) + REAP_CHILDREN


BEHIND_WAITING_WRITERS = textwrap.dedent(
    """
    import sys, threading, time, tarnu_vec
    store = tarnu_vec.TarnuVec(sys.argv[1], 3, map_size=int(sys.argv[2]))
    print("opened", flush=True)
    sys.stdin.readline()  # the parent now holds the writers of shards 0 and 1
    # Each of these calls writes shards 0 and 1: its tasks wait there on workers,
    # and the calls beyond the pool's workers wait for a free one.
    writers = [threading.Thread(target=store.store_data, args=([i, i], [3 * i, 3 * i + 1])) for i in range(16)]
    # Shard 0 alone: the call waits on its own thread.
    writers.append(threading.Thread(target=store.store_data, args=(["alone"], [999])))
    for writer in writers:
        writer.start()
    time.sleep(1.0)  # lets the writers' tasks reach the pool
    answers = []

    def calls_that_need_no_worker():
        answers.append(store.get_data_count())
        # Shard 2 alone.
        store.store_data(["free"], [1001])
        answers.append(store.get_data([1001, 2]))
        store.delete_data([1001])
        answers.append(store.get_data([1001]))

    others = threading.Thread(target=calls_that_need_no_worker)
    others.start()
    others.join(20)
    print("answered", answers, sum(writer.is_alive() for writer in writers), flush=True)
    sys.stdin.readline()  # the parent has let go of the writers
    for writer in writers:
        writer.join(60)
    print("after", store.get_data_count(), store.get_data([999, 3, 46]), sum(writer.is_alive() for writer in writers),
          flush=True)
    """
)


def _line_within(process, seconds):
    """The process's next line of output, or None if none comes in time."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline().strip() if ready else None


def lines_while_writers_are_held(tmp_path, script, shards, threads, map_size):
    """Runs `script` (base path, map size), which prints a line once ready and then
    reads one; holds the writers of `shards` meanwhile and takes the script's next
    line (None if none comes within 30 s); lets go of them and sends another line.
    Returns the first line, that next one, and the rest of the output."""
    base = str(tmp_path / "db")
    child = subprocess.Popen(
        [sys.executable, "-c", script, base, str(map_size)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "TARNU_VEC_THREADS": str(threads)},
    )
    try:
        ready = _line_within(child, 60)
        envs = [lmdb.open(os.path.join(base, f"shard_{shard}"), max_dbs=1, map_size=map_size) for shard in shards]
        try:
            held = [env.begin(write=True) for env in envs]
            try:
                child.stdin.write("\n")
                child.stdin.flush()
                answered = _line_within(child, 30)
            finally:
                for txn in held:
                    txn.abort()
        finally:
            for env in envs:
                env.close()
        child.stdin.write("\n")
        child.stdin.flush()
        after, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return ready, answered, after.strip()


def test_calls_needing_no_worker_do_not_wait_behind_threads_waiting_for_another_process(tmp_path):
    # A call that waits for the pool, with or without the interpreter lock, never
    # answers: the child waits on the held writers for good.
    ready, answered, after = lines_while_writers_are_held(tmp_path, BEHIND_WAITING_WRITERS, (0, 1), 4, 1 << 26)
    assert ready == "opened"
    # As of the last commits: shard 2's record was stored and deleted again, and
    # every writer on shards 0 and 1, the one of shard 0 alone too, still waited.
    assert answered == "answered [0, ['free', None], [None]] 17"
    # Then each waiting call went through: 16 calls of two records, and the one alone.
    assert after == "after 33 ['alone', 1, 15] 0"


BESIDE_A_WORKER_WAITING_FOR_A_WRITER = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import tarnu_vec
    store = tarnu_vec.TarnuVec(sys.argv[1], 2, map_size=int(sys.argv[2]))
    store.store_flat_vectors(np.eye(4, dtype=np.float32), [0, 1, 2, 3])
    print("stored", flush=True)
    sys.stdin.readline()  # the parent now holds the writer of shard 0
    # Its task on shard 0 waits on one of the two workers, for as long as the writer is held.
    writer = threading.Thread(target=store.store_data, args=(["a", "b"], [10, 11]))
    writer.start()
    time.sleep(0.5)
    for _ in range(20):  # each part meant for the waiting worker is taken by the other
        hits = store.search_flat(np.array([1, 2, 3, 4], dtype=np.float32), None, 10)
    print("searched", hits, writer.is_alive(), flush=True)
    writer.join(60)
    print("after", store.get_data([10, 11]), flush=True)
    """
)


def test_search_beside_a_worker_that_waits_for_a_writer(tmp_path):
    ready, searched, after = lines_while_writers_are_held(tmp_path, BESIDE_A_WORKER_WAITING_FOR_A_WRITER, (0,), 2,
                                                          1 << 24)
    assert ready == "stored"
    assert searched == "searched [(4.0, 3), (3.0, 2), (2.0, 1), (1.0, 0)] True"
    assert after == "after ['a', 'b']"


# Every shard has had an object write since its vectors were last appended, so
# a vector append reads every shard's pages in full before it writes: for one
# to shard 1 alone, on its own thread, while every worker waits for shard 0.
VECTOR_APPEND_BESIDE_WAITING_WRITERS = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import tarnu_vec
    store = tarnu_vec.TarnuVec(sys.argv[1], 4, map_size=int(sys.argv[2]))
    store.store_flat_vectors(np.ones((4, 8), dtype=np.float32), range(4))
    store.store_data(["object"] * 4, list(range(4)))
    print("opened", flush=True)
    sys.stdin.readline()  # the parent now holds shard 0's writer
    writers = [threading.Thread(target=store.store_data, args=([i] * 8, list(range(8 * i, 8 * i + 8))))
               for i in range(1, 7)]
    for writer in writers:
        writer.start()
    time.sleep(1.0)  # lets the writers' tasks reach the pool
    store.store_flat_vectors(np.ones((1, 8), dtype=np.float32), [5])
    print("appended", sum(writer.is_alive() for writer in writers), flush=True)
    sys.stdin.readline()  # the parent has let go of the writer
    for writer in writers:
        writer.join(60)
    hits = store.search_flat(np.ones(8, dtype=np.float32), None, 10)
    print("after", store.get_data([0, 8, 55]), sorted(i for _, i in hits), flush=True)
    """
)


def test_a_one_shard_vector_append_does_not_wait_behind_threads_waiting_for_another_process(tmp_path):
    ready, answered, after = lines_while_writers_are_held(
        tmp_path, VECTOR_APPEND_BESIDE_WAITING_WRITERS, (0,), 2, 1 << 26)
    assert ready == "opened"
    # Appended while all six writers still waited for shard 0.
    assert answered == "appended 6"
    assert after == "after ['object', 1, 6] [0, 1, 2, 3, 5]"


def children_of_forking_script(script, *args):
    """Runs a script that ends with REAP_CHILDREN; returns its children's outcomes."""
    # A session of its own: should the script hang, it goes with its children.
    process = subprocess.Popen(
        [sys.executable, "-c", script, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    assert process.returncode == 0, stderr
    return stdout.strip()


@without_sanitizer  # its allocator's lock, held by another thread, stays held in a child
@pytest.mark.parametrize("others", ["none", "stores"])
def test_children_forked_while_the_pool_starts_all_finish(tmp_path, others):
    # Formerly a child inherited the pool's start lock held and hung for good.
    for round_ in range(4):
        assert children_of_forking_script(FORK_DURING_START, tmp_path / str(round_), others) == str([0] * 25)


# Threads make calls whose work lies in one shard, each on its thread, while the
# main thread forks; every child opens a store and makes calls on one shard and
# on many. A child of the parent's own directory meets the parent's writers there.
FORK_DURING_ONE_SHARD_CALLS = textwrap.dedent(
    """
    import os, sys, threading, time, warnings
    import numpy as np
    import tarnu_vec
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    base, pool, directory = sys.argv[1], sys.argv[2], sys.argv[3]
    parent = tarnu_vec.TarnuVec(base + "/parent", 5)
    if pool == "started":
        parent.store_data(list(range(100)), list(range(100)))
    stop, failures = threading.Event(), []

    def one_shard_calls(shard):
        row = np.ones((1, 4), dtype=np.float32)
        k = shard
        try:
            while not stop.is_set():
                parent.store_data([k], [k])
                assert parent.get_data([k]) == [k]
                parent.delete_data([k])
                parent.store_flat_vectors(row, [k])
                parent.batch_index_insert([(f"t{shard}", k)])
                parent.batch_index_delete([(f"t{shard}", k)])
                k += 5
        except BaseException as error:  # the fault exception too
            failures.append(repr(error))

    threads = [threading.Thread(target=one_shard_calls, args=(shard,)) for shard in range(5)]
    for thread in threads:
        thread.start()
    children = []
    for i in range(25):
        pid = os.fork()
        if pid == 0:
            child = tarnu_vec.TarnuVec(base + ("/parent" if directory == "parent's" else f"/child{i}"), 5)
            ids = list(range(10**6 + 10 * i, 10**6 + 10 * i + 10))
            child.store_data(ids, ids)
            child.store_data(["one"], [ids[0]])
            ok = child.get_data(ids[:2]) == ["one", ids[1]] and child.get_data([ids[3]]) == [ids[3]]
            child.delete_data([ids[0]])
            ok = ok and child.get_data([ids[0]]) == [None]
            os._exit(0 if ok else 1)
        children.append(pid)
        time.sleep(0.002)
    stop.set()
    for thread in threads:
        thread.join()
    assert not failures, failures
    """
) + REAP_CHILDREN


@without_sanitizer  # its allocator's lock, held by another thread, stays held in a child
@pytest.mark.parametrize("directory", ["own", "parent's"])
@pytest.mark.parametrize("pool", ["started", "not started"])
def test_children_forked_during_calls_on_one_shard_all_finish(tmp_path, pool, directory):
    outcomes = children_of_forking_script(FORK_DURING_ONE_SHARD_CALLS, tmp_path, pool, directory)
    assert outcomes == str([0] * 25)


# One thread makes the process's first array call while another forks in a
# tight loop, and every child makes an array call of its own. NumPy is imported
# before the module, as programs do: its multiarray module is then imported
# with the module, not by that first call, whose import lock a child forked
# meanwhile would wait for forever.
FORK_DURING_FIRST_ARRAY_CALL = textwrap.dedent(
    """
    import os, pickle, sys, threading, time, warnings
    import numpy as np
    import tarnu_vec
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    base, who_forks = sys.argv[1], sys.argv[2]
    store = tarnu_vec.TarnuVec(base + "/parent", 2, map_size=1 << 22)
    query = np.ones(4, dtype=np.float32)
    def first_call():
        store.search_flat(query, None, 1)
    def fork_children(pids):
        for n in range(30):
            pid = os.fork()
            if pid == 0:
                child = tarnu_vec.TarnuVec(base + f"/child{n}", 2, map_size=1 << 22)
                child.search_flat(query, None, 1)
                os._exit(0)
            pids.append(pid)
    pids = []
    if who_forks == "main":
        other = threading.Thread(target=first_call)
        other.start()
        fork_children(pids)
    else:
        other = threading.Thread(target=fork_children, args=(pids,))
        other.start()
        first_call()
    other.join()
    children = pids
    """
) + REAP_CHILDREN


@without_sanitizer  # its allocator's lock, held by another thread, stays held in a child
@pytest.mark.parametrize("who_forks", ["main", "thread"])
def test_children_forked_during_the_first_array_call_all_finish(tmp_path, who_forks):
    for round_ in range(3):
        outcomes = children_of_forking_script(FORK_DURING_FIRST_ARRAY_CALL, tmp_path / str(round_), who_forks)
        assert outcomes == str([0] * 30)
