"""The pool's start when threads cannot be created: fewer workers, or the calling
thread alone, and never an abort, a hang or a pool that later calls wait on.

Each case runs in a child process with a timeout; its exit status says whether
it ended normally, and its last call whether the store still works.
"""

import os
import subprocess
import sys
import textwrap

import pytest
from child_process import python_command, python_env
from sanitizers import sanitizer_loaded, without_sanitizer
from user_ids import unused_user_id

# Makes the Nth pthread_create of the process from the moment it is armed fail
# with EAGAIN, as under `ulimit -u` or a full address space.
FAILING_PTHREAD_CREATE = textwrap.dedent(
    r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <errno.h>
    #include <pthread.h>
    #include <stdatomic.h>

    static atomic_long calls_left = 0;

    void fail_pthread_create_call(long n) { atomic_store(&calls_left, n); }

    int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
        static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
        if (real == 0) real = dlsym(RTLD_NEXT, "pthread_create");
        long left = atomic_load(&calls_left);
        while (left > 0 && !atomic_compare_exchange_weak(&calls_left, &left, left - 1)) {
        }
        if (left == 1) return EAGAIN;
        return real(thread, attributes, start, argument);
    }
    """
)


@pytest.fixture(scope="module")
def failing_pthread_create(tmp_path_factory):
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "failing_pthread_create.c"
    source.write_text(FAILING_PTHREAD_CREATE)
    library = directory / "failing_pthread_create.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"], check=True)
    return str(library)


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


# The first call starts the pool with the Nth thread creation from here failing;
# the calls after it must work whatever the start got. Prints the workers after
# the first call and after the last.
FIRST_CALL_WITH_A_FAILING_THREAD = """
    import ctypes, os, sys
    import numpy as np
    import tarnu_vec

    path, failing = sys.argv[1], int(sys.argv[2])
    shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
    store = tarnu_vec.TarnuVec(path, 6, map_size=1 << 24)
    ids = list(range(60))

    def threads():
        return len(os.listdir("/proc/self/task")) - 1

    shim.fail_pthread_create_call(ctypes.c_long(failing))
    store.store_data([i * 10 for i in ids], ids)
    after_first = threads()
    store.store_flat_vectors(np.arange(240, dtype=np.float32).reshape(60, 4), ids)
    store.batch_index_insert([(f"t{i % 7}", i) for i in ids])
    assert store.get_data(ids) == [i * 10 for i in ids]
    assert [hit[1] for hit in store.search_flat(np.ones(4, dtype=np.float32), None, 3)] == [59, 58, 57]
    tree = (3, [(2, [(0, f"t{k}"), (4, (0, "t0"))]) for k in range(7)])
    assert sorted(store.get_ids_from_filter(tree).to_list()) == [i for i in ids if i % 7 != 0]
    print(after_first, threads())
"""


@without_sanitizer  # its runtime starts a thread of its own, and counts differ
@pytest.mark.parametrize("workers", [4, 8])
def test_each_failing_thread_creation_of_the_start_leaves_a_working_pool(
    failing_pthread_create, tmp_path, workers
):
    # Formerly oneTBB, failing to start a worker from another worker, ended the
    # process; failing on the calling thread, it left a pool that the next call
    # waited on for good.
    for failing in range(1, workers + 3):
        out = run_child(
            FIRST_CALL_WITH_A_FAILING_THREAD,
            tmp_path / f"db{failing}",
            failing,
            env={"LD_PRELOAD": failing_pthread_create, "TARNU_VEC_THREADS": str(workers)},
            timeout=60,
        )
        after_first, after_last = map(int, out.split())
        if failing == 1:
            # Not one worker: the first call ran here, the next started the pool.
            assert (after_first, after_last) == (0, workers)
        else:
            started = min(failing - 1, workers)
            assert (after_first, after_last) == (started, started)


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
# second thread keeps starting short threads while the pool starts.
FIRST_CALLS_UNDER_A_THREAD_LIMIT = """
    import os, resource, sys, threading, time
    import numpy as np
    import tarnu_vec

    path, user, room = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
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

    before = len(os.listdir("/proc/self/task"))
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
    assert store.get_data(ids) == [i * 10 for i in ids]
    assert [hit[1] for hit in store.search_flat(np.ones(4, dtype=np.float32), None, 3)] == [59, 58, 57]
    assert sorted(store.get_ids_from_filter((3, [(0, f"t{k}") for k in range(7)])).to_list()) == ids
    # A joined thread may still be leaving the kernel: count once none is.
    counts = []
    while len(counts) < 10 or len(set(counts[-10:])) != 1:
        counts.append(len(os.listdir("/proc/self/task")))
        time.sleep(0.01)
    print(counts[-1] - before)
    # Room again for the leak checker's thread at exit, under make asan.
    resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="switching to a user of its own needs root")
@pytest.mark.parametrize("room", [1, 2, 7])
def test_the_start_under_a_thread_limit_with_a_competing_thread_ends_normally(tmp_path, room):
    # Formerly, with room for 7, 8 of 20 runs aborted, and with room for 2, 2 of 20 hung.
    user = unused_user_id()
    for run in range(4):
        # The store's files are opened before the child leaves the superuser.
        out = run_child(FIRST_CALLS_UNDER_A_THREAD_LIMIT, tmp_path / f"db{run}", user, room,
                        env={"TARNU_VEC_THREADS": "8"}, timeout=60)
        # The race detector starts a thread of its own with the first thread.
        workers = int(out) - (1 if sanitizer_loaded() else 0)
        assert 0 <= workers <= room
