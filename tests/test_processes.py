"""Stores in more than one process."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest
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
    deadline = time.monotonic() + 30
    outcomes = []
    for pid in children:
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            outcomes.append("hung")
        else:
            outcomes.append(os.waitstatus_to_exitcode(done[1]))
    print(outcomes)
    """
)


@without_sanitizer  # its allocator's lock, held by another thread, stays held in a child
@pytest.mark.parametrize("others", ["none", "stores"])
def test_children_forked_while_the_pool_starts_all_finish(tmp_path, others):
    # Formerly a child inherited the pool's start lock held and hung for good.
    for round_ in range(4):
        # A session of its own: should the script hang, it goes with its children.
        process = subprocess.Popen(
            [sys.executable, "-c", FORK_DURING_START, str(tmp_path / str(round_)), others],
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
        assert stdout.strip() == str([0] * 25)
