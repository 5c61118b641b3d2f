"""Stores in more than one process."""

import os
import select
import subprocess
import sys
import textwrap

import lmdb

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


# Forks in a tight loop while another thread opens and releases stores (and so
# holds the environments' locks for a moment, again and again); every child
# opens a store of its own, which would hang on a lock inherited held.
FORK_WHILE_OPENING = textwrap.dedent(
    """
    import os, pickle, sys, threading, time, warnings, tarnu_vec
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    # Imported before the threads start: a child forked while another thread
    # imports a module waits for that import for good (the interpreter's lock).
    base = sys.argv[1]
    stop = threading.Event()
    def open_and_release():
        while not stop.is_set():
            store = tarnu_vec.TarnuVec(base + "/busy", 3)
            store.get_data([1, 2, 3])
            del store
    opener = threading.Thread(target=open_and_release)
    opener.start()
    children = []
    for n in range(25):
        time.sleep(0.002)
        pid = os.fork()
        if pid == 0:
            child = tarnu_vec.TarnuVec(base + f"/child{n}", 3)
            child.store_data(["c"], [n])
            os._exit(0 if child.get_data([n]) == ["c"] else 1)
        children.append(pid)
    stop.set()
    opener.join()
    deadline = time.monotonic() + 60
    hung = 0
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    print("failed", pid)
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                hung += 1
                break
            time.sleep(0.01)
    print("hung", hung)
    """
)


COUNT_BEHIND_WAITING_WRITERS = textwrap.dedent(
    """
    import sys, threading, time, tarnu_vec
    store = tarnu_vec.TarnuVec(sys.argv[1], 2, map_size=int(sys.argv[2]))
    print("opened", flush=True)
    sys.stdin.readline()  # the parent now holds shard 0's writer
    # Even identifiers go to shard 0: each call's task waits there on a worker,
    # and the calls beyond the pool's workers wait for a free one.
    writers = [threading.Thread(target=store.store_data, args=([i], [2 * i])) for i in range(16)]
    for writer in writers:
        writer.start()
    time.sleep(1.0)  # lets the writers' tasks reach the pool
    counted = []
    counting = threading.Thread(target=lambda: counted.append(store.get_data_count()))
    counting.start()
    counting.join(20)
    print("counted", counted, flush=True)
    sys.stdin.readline()  # the parent has let go of the writer
    for writer in writers:
        writer.join(60)
    print("after", store.get_data_count(), sum(writer.is_alive() for writer in writers), flush=True)
    """
)


def test_children_forked_while_stores_open_and_close_all_finish(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", FORK_WHILE_OPENING, str(tmp_path)], capture_output=True, text=True, timeout=180
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["hung", "0"], result.stdout


def _line_within(process, seconds):
    """The process's next line of output, or None if none comes in time."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline().strip() if ready else None


def test_get_data_count_does_not_wait_behind_threads_waiting_for_another_process(tmp_path):
    base = str(tmp_path / "db")
    map_size = 1 << 26
    child = subprocess.Popen(
        [sys.executable, "-c", COUNT_BEHIND_WAITING_WRITERS, base, str(map_size)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "TARNU_VEC_THREADS": "4"},
    )
    try:
        assert _line_within(child, 60) == "opened"
        env = lmdb.open(os.path.join(base, "shard_0"), max_dbs=1, map_size=map_size)
        try:
            held = env.begin(write=True)
            try:
                child.stdin.write("\n")
                child.stdin.flush()
                # A count that waits for the pool, with or without the interpreter
                # lock, never prints: the child waits on this writer for good.
                counted = _line_within(child, 30)
            finally:
                held.abort()
        finally:
            env.close()
        child.stdin.write("\n")
        child.stdin.flush()
        after, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert counted == "counted [0]"  # as of the last commit: no writer has committed
    assert after.split() == ["after", "16", "0"]
