"""The pool's start when threads cannot be created: fewer workers, or the calling
thread alone, and never an abort, a hang or a pool that later calls wait on.

Each case runs in a child process with a timeout; its exit status says whether
it ended normally, and its last call whether the store still works.
"""

import math
import os
import subprocess
import textwrap

import pytest
from child_process import python_command, python_env
from preload_shims import build_preload_library
from sanitizers import without_sanitizer
from user_ids import unused_user_id

# Makes chosen pthread_create calls of the process fail with EAGAIN, as under
# `ulimit -u` or a full address space: those numbered in `calls` (1 to 64,
# counted from the moment it is armed) and, where `from` is not 0, every one
# from number `from` on. Counts the calls.
FAILING_PTHREAD_CREATE = textwrap.dedent(
    r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <errno.h>
    #include <pthread.h>
    #include <stdatomic.h>

    static atomic_ullong failing = 0;
    static atomic_long failing_from = 0;
    static atomic_long made = 0;

    void fail_pthread_create_calls(unsigned long long calls, long from) {
        atomic_store(&made, 0);
        atomic_store(&failing_from, from);
        atomic_store(&failing, calls);
    }

    long pthread_create_calls(void) { return atomic_load(&made); }

    int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
        static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
        if (real == 0) real = dlsym(RTLD_NEXT, "pthread_create");
        long call = atomic_fetch_add(&made, 1) + 1;
        long from = atomic_load(&failing_from);
        if ((call <= 64 && (atomic_load(&failing) >> (call - 1)) & 1) || (from != 0 && call >= from)) return EAGAIN;
        return real(thread, attributes, start, argument);
    }
    """
)


@pytest.fixture(scope="module")
def failing_pthread_create(tmp_path_factory):
    return build_preload_library(tmp_path_factory.mktemp("shim"), "failing_pthread_create", FAILING_PTHREAD_CREATE)


def run_child(code, *args, env=None, timeout=120):
    """Runs `code` in a new interpreter in a session of its own; a hang fails."""
    process = subprocess.Popen(
        python_command(code, *args),
        env={**python_env(), "OPENBLAS_NUM_THREADS": "1", **(env or {})},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        stdout, stderr = process.communicate()
        pytest.fail(f"the child hung: {stderr[-3000:]}")
    # A negative status is a signal (an abort is -6).
    assert process.returncode == 0, stderr[-3000:]
    return stdout


# The first call starts the pool with the chosen thread creations failing; the
# calls after it must give the right answers whatever the pool has. They go on
# until the pool has every worker (or for `rounds` rounds, where it is not 0).
# Prints the workers after the first call and after the last, the thread
# creations tried, the calls made and the seconds they took.
CALLS_WITH_FAILING_THREAD_CREATIONS = """
    import ctypes, os, sys, time
    import numpy as np
    import tarnu_vec

    path, workers, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    calls = sum(1 << (int(n) - 1) for n in sys.argv[4].split(",") if n)
    failing_from = int(sys.argv[5])
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
    shim.pthread_create_calls.restype = ctypes.c_long
    store = tarnu_vec.TarnuVec(path, 6, map_size=1 << 24)
    ids = list(range(60))
    tree = (3, [(2, [(0, f"t{k}"), (4, (0, "t0"))]) for k in range(7)])

    def threads():
        return len(os.listdir("/proc/self/task")) - 1

    shim.fail_pthread_create_calls(ctypes.c_ulonglong(calls), ctypes.c_long(failing_from))
    started = time.monotonic()
    store.store_data([i * 10 for i in ids], ids)
    after_first = threads()
    store.store_flat_vectors(np.arange(240, dtype=np.float32).reshape(60, 4), ids)
    store.batch_index_insert([(f"t{i % 7}", i) for i in ids])
    made = 3
    # The deadline only keeps a pool that never grows from hanging the test.
    while (threads() < workers and time.monotonic() < started + 60) if rounds == 0 else made < 3 + 3 * rounds:
        assert store.get_data(ids) == [i * 10 for i in ids]
        assert [hit[1] for hit in store.search_flat(np.ones(4, dtype=np.float32), None, 3)] == [59, 58, 57]
        assert sorted(store.get_ids_from_filter(tree).to_list()) == [i for i in ids if i % 7 != 0]
        made += 3
    print(after_first, threads(), shim.pthread_create_calls(), made, time.monotonic() - started)
"""


def run_with_failing_creations(library, path, workers, failing, failing_from=0, rounds=0):
    out = run_child(
        CALLS_WITH_FAILING_THREAD_CREATIONS,
        path,
        workers,
        rounds,
        ",".join(map(str, failing)),
        failing_from,
        env={"LD_PRELOAD": library, "TARNU_VEC_THREADS": str(workers)},
        timeout=120,
    )
    after_first, after_last, creations, calls, seconds = out.split()
    return int(after_first), int(after_last), int(creations), int(calls), float(seconds)


@without_sanitizer  # its runtime starts a thread of its own, and counts differ
@pytest.mark.parametrize("workers", [4, 8])
def test_a_pool_started_short_gets_its_missing_workers_at_later_calls(failing_pthread_create, tmp_path, workers):
    # Formerly oneTBB, failing to start a worker from another worker, ended the
    # process; failing on the calling thread, it left a pool that the next call
    # waited on for good. Later a start that failed at its 2nd creation kept one
    # worker for the life of the process.
    cases = [[failing] for failing in range(1, workers + 3)]
    # The start gets one worker, then the first try to add the rest fails at each
    # of its creations in turn, or several tries fail one after another.
    cases += [[2, 2 + failing] for failing in range(1, workers)] + [[1, 2, 3, 4, 5], [2, 3, 4, 5, 6, 7]]
    for number, failing in enumerate(cases):
        after_first, after_last, _, _, _ = run_with_failing_creations(
            failing_pthread_create, tmp_path / f"db{number}", workers, failing
        )
        assert (after_first, after_last) == (min(failing[0] - 1, workers), workers), failing


@without_sanitizer
@pytest.mark.parametrize("first_failing", [1, 2])
def test_calls_go_on_while_thread_creation_fails_for_good_and_try_again_only_now_and_then(
    failing_pthread_create, tmp_path, first_failing
):
    after_first, after_last, creations, calls, seconds = run_with_failing_creations(
        failing_pthread_create, tmp_path / "db", 8, [], failing_from=first_failing, rounds=400
    )
    assert after_first == after_last == first_failing - 1
    # The start, then one try at a time with a pause of 2 ms that doubles up to
    # 2 s: at most about log2(seconds / 2 ms) + seconds / 2 s tries, each of which
    # fails at its first creation. Trying at every call would make one per call.
    tries = creations - first_failing
    assert tries <= 2 + max(0.0, math.log2(seconds / 0.002 + 1)) + seconds / 2, (tries, calls, seconds)


# Every other thread creation fails, so the pool gets its workers one try at a
# time over several later calls, which two threads keep making while the main
# thread forks children that use stores of their own. Prints the children's exit
# statuses and the parent's workers at the end.
FORK_DURING_TOP_UPS = """
    import ctypes, os, sys, threading, time, warnings
    import tarnu_vec
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running

    base, workers, first_failing = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
    stores = [tarnu_vec.TarnuVec(f"{base}/parent{k}", 6, map_size=1 << 22) for k in range(2)]
    go, stop = threading.Event(), threading.Event()
    wrong = []

    def call(store, k):
        go.wait()
        while not stop.is_set():
            store.store_data([k] * 30, list(range(30)))
            if store.get_data([0, 29]) != [k, k]:
                wrong.append(k)

    callers = [threading.Thread(target=call, args=(store, k)) for k, store in enumerate(stores)]
    for caller in callers:
        caller.start()
    shim.fail_pthread_create_calls(ctypes.c_ulonglong(sum(1 << n for n in range(first_failing - 1, 64, 2))),
                                   ctypes.c_long(0))
    go.set()
    children = []
    for i in range(25):
        pid = os.fork()
        if pid == 0:
            child = tarnu_vec.TarnuVec(f"{base}/child{i}", 6, map_size=1 << 22)
            child.store_data(list(range(30)), list(range(30)))
            os._exit(0 if child.get_data([5, 29]) == [5, 29] else 1)
        children.append(pid)
        time.sleep(0.001)
    deadline = time.monotonic() + 60
    while len(os.listdir("/proc/self/task")) - 1 - len(callers) < workers and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    for caller in callers:
        caller.join()
    outcomes = []
    for pid in children:
        outcomes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    # A joined caller may still be leaving the kernel: count once none is.
    counts = []
    while len(counts) < 10 or len(set(counts[-10:])) != 1:
        counts.append(len(os.listdir("/proc/self/task")))
        time.sleep(0.01)
    print(outcomes, wrong, counts[-1] - 1)
"""


@without_sanitizer  # its allocator's lock, held by another thread, stays held in a child
@pytest.mark.parametrize("first_failing", [1, 2])
def test_children_forked_while_a_short_pool_gets_its_workers_all_finish(failing_pthread_create, tmp_path, first_failing):
    for run in range(3):
        out = run_child(FORK_DURING_TOP_UPS, tmp_path / str(run), 8, first_failing,
                        env={"LD_PRELOAD": failing_pthread_create, "TARNU_VEC_THREADS": "8"}, timeout=120)
        assert out.strip() == f"{[0] * 25} [] 8"


# Four threads call at once while every other thread creation fails, so the
# pool gets its workers one try at a time while the other threads' loops run on
# the workers it has. Prints the workers added and the calls that answered wrong.
CALLS_FROM_THREADS_DURING_TOP_UPS = """
    import ctypes, os, sys, threading, time
    import numpy as np
    import tarnu_vec

    path, workers, first_failing = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"].split()[-1])
    stores = [tarnu_vec.TarnuVec(f"{path}{k}", 6, map_size=1 << 24) for k in range(4)]
    query = np.array([1, 0, 0, 0], dtype=np.float32)
    go, stop = threading.Event(), threading.Event()
    wrong = []

    def call(store, k):
        go.wait()
        ids = list(range(k, 600, 4))
        store.store_data([i * 10 for i in ids], ids)
        store.store_flat_vectors(np.array([[i, 1, 0, 0] for i in ids], dtype=np.float32), ids)
        store.batch_index_insert([(f"t{i % 5}", i) for i in ids])
        while not stop.is_set():
            if store.get_data(ids) != [i * 10 for i in ids]:
                wrong.append("get_data")
            if [hit[1] for hit in store.search_flat(query, None, 2)] != ids[-1:-3:-1]:
                wrong.append("search_flat")
            if sorted(store.get_ids_from_filter((3, [(0, "t1"), (0, "t3")])).to_list()) != [
                i for i in ids if i % 5 in (1, 3)
            ]:
                wrong.append("get_ids_from_filter")

    def threads():
        return len(os.listdir("/proc/self/task"))

    callers = [threading.Thread(target=call, args=(store, k)) for k, store in enumerate(stores)]
    for caller in callers:
        caller.start()
    before = threads()  # a sanitizer's thread, if any, came with the first of these
    shim.fail_pthread_create_calls(ctypes.c_ulonglong(sum(1 << n for n in range(first_failing - 1, 64, 2))),
                                   ctypes.c_long(0))
    go.set()
    # The deadline only keeps a pool that never grows from hanging the test.
    deadline = time.monotonic() + 60
    while threads() - before < workers and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # calls on the full pool too
    added = threads() - before
    stop.set()
    for caller in callers:
        caller.join()
    print(added, sorted(set(wrong)))
"""


@pytest.mark.parametrize("first_failing", [1, 2])
def test_calls_from_several_threads_while_the_pool_gets_its_workers(failing_pthread_create, tmp_path, first_failing):
    for run in range(3):
        # After a sanitizer's runtime, whose pthread_create calls the shim's.
        preload = f"{os.environ.get('LD_PRELOAD', '')} {failing_pthread_create}".strip()
        out = run_child(CALLS_FROM_THREADS_DURING_TOP_UPS, tmp_path / f"db{run}-", 8, first_failing,
                        env={"LD_PRELOAD": preload, "TARNU_VEC_THREADS": "8"}, timeout=180)
        assert out.strip() == "8 []"


# The measurement: an address-space limit taken right after the store is
# opened, with room for some workers and not for others.
FIRST_CALLS_UNDER_AN_ADDRESS_SPACE_LIMIT = """
    import resource, sys
    import numpy as np
    import tarnu_vec

    store = tarnu_vec.TarnuVec(sys.argv[1], 6, map_size=1 << 24)
    megabytes = int(sys.argv[2])
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            size = int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (megabytes << 20), resource.RLIM_INFINITY))
    ids = list(range(10))
    outcomes = []
    for call in range(3):
        try:
            store.store_data([b"x" * 100] * 10, ids)
            assert store.get_data(ids) == [b"x" * 100] * 10
            outcomes.append("ok")
        except (MemoryError, OSError) as error:
            outcomes.append(type(error).__name__)
    print(outcomes[-1])
"""


@without_sanitizer  # its runtime needs address space for every thread beside ours
@pytest.mark.parametrize("workers", [16, 32])
@pytest.mark.parametrize("megabytes", [300, 300, 300, 120, 500])
def test_many_workers_under_an_address_space_limit_end_normally(tmp_path, workers, megabytes):
    # Formerly 4 of 20 runs at 16 workers aborted: a worker's malloc arena took
    # the room the next one's stack had been counted with.
    out = run_child(
        FIRST_CALLS_UNDER_AN_ADDRESS_SPACE_LIMIT,
        tmp_path / "db",
        megabytes,
        env={"TARNU_VEC_THREADS": str(workers)},
    )
    assert out.strip() == "ok"


# Under RLIMIT_NPROC (which counts the threads of every process of the user), a
# second thread keeps starting short threads while the pool starts. Prints the
# pool's workers once that thread has ended, and again once later calls, still
# under the limit, have given the pool the slot that it left.
FIRST_CALLS_UNDER_A_THREAD_LIMIT = """
    import os, resource, sys, threading, time
    import numpy as np
    import tarnu_vec

    path, user, room, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    store = tarnu_vec.TarnuVec(path, 6, map_size=1 << 24)
    os.setgid(user)
    os.setuid(user)
    stop = threading.Event()

    def compete():
        while not stop.is_set():
            try:
                short = threading.Thread(target=lambda: None)
                short.start()
                short.join()
            except RuntimeError:  # can't start new thread
                pass

    def threads():
        # A joined thread may still be leaving the kernel: count once none is.
        counts = []
        while len(counts) < 10 or len(set(counts[-10:])) != 1:
            counts.append(len(os.listdir("/proc/self/task")))
            time.sleep(0.01)
        return counts[-1]

    # A sanitizer's runtime starts a thread of its own with the first thread: it is here from now on.
    first = threading.Thread(target=lambda: None)
    first.start()
    first.join()
    before = threads()
    limit = before + 1 + room  # the competitor's thread beside these
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    competitor = threading.Thread(target=compete)
    competitor.start()
    ids = list(range(60))
    try:
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, hard))
        store.store_data([i * 10 for i in ids], ids)
        store.store_flat_vectors(np.arange(240, dtype=np.float32).reshape(60, 4), ids)
        store.batch_index_insert([(f"t{i % 7}", i) for i in ids])
    finally:
        stop.set()
        competitor.join()
    while_competing = threads() - before
    # The deadline only keeps a pool that never grows from hanging the test.
    deadline = time.monotonic() + 60
    while True:
        assert store.get_data(ids) == [i * 10 for i in ids]
        assert [hit[1] for hit in store.search_flat(np.ones(4, dtype=np.float32), None, 3)] == [59, 58, 57]
        assert sorted(store.get_ids_from_filter((3, [(0, f"t{k}") for k in range(7)])).to_list()) == ids
        if threads() - before == min(workers, room + 1) or time.monotonic() > deadline:
            break
    print(while_competing, threads() - before)
    # Room again for the leak checker's thread at exit, under make asan.
    resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="switching to a user of its own needs root")
@pytest.mark.parametrize("room", [1, 2, 7])
def test_the_start_under_a_thread_limit_with_a_competing_thread_ends_normally(tmp_path, room):
    # Formerly, with room for 7, 8 of 20 runs aborted, and with room for 2, 2 of 20 hung.
    user = unused_user_id()
    workers = 8
    for run in range(4):
        # The store's files are opened before the child leaves the superuser.
        out = run_child(FIRST_CALLS_UNDER_A_THREAD_LIMIT, tmp_path / f"db{run}", user, room, workers,
                        env={"TARNU_VEC_THREADS": str(workers)}, timeout=120)
        while_competing, at_last = map(int, out.split())
        # The competitor's short threads take a slot now and then, so the start
        # may get fewer workers than there is room for, or none; once they have
        # ended, later calls take the slot they left too.
        assert 0 <= while_competing <= room
        assert at_last == min(workers, room + 1)
