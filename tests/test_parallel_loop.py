"""The per-shard loop: the interpreter lock around it, its worker pool, and faults in its tasks."""

import ast
import os
import re
import resource
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from index_helpers import model_shard_for_term
from preload_shims import build_preload_library
from reader_table import ReaderTableFiller
from sanitizers import without_sanitizer
from user_ids import unused_user_id

from tarnu_vec import TarnuVec


class LockWatcher:
    """A second Python thread that can run only when a call lets go of the interpreter lock.

    The switch interval is raised so far that the interpreter never takes the lock
    away from the calling thread by itself; a call that releases it lets the watcher
    in, and the watcher counts one lap each time it gets the lock.
    """

    def __init__(self):
        self.laps = 0
        self._stop = False
        self._lap_opened = threading.Semaphore(0)
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while True:
            self._lap_opened.acquire()
            if self._stop:
                return
            self.laps += 1

    def calls_that_let_it_run(self, call, attempts, until_first=False):
        """How many of `attempts` calls the watcher made progress during."""
        progressed = 0
        old_interval = sys.getswitchinterval()
        self._thread.start()
        sys.setswitchinterval(1000.0)
        try:
            for _ in range(attempts):
                before = self.laps
                self._lap_opened.release()
                call()
                if self.laps != before:
                    progressed += 1
                    if until_first:
                        break
        finally:
            sys.setswitchinterval(old_interval)
            self._stop = True
            self._lap_opened.release()
            self._thread.join()
        return progressed


@pytest.fixture
def loaded_store(tmp_path):
    store = TarnuVec(str(tmp_path / "db"), 5, map_size=1 << 28)
    ids = list(range(2000))
    store.store_data([b"v" * 1000] * len(ids), ids)
    return store, ids


@pytest.mark.parametrize("spread", ["every shard", "one shard"])
@pytest.mark.parametrize(
    "method",
    [
        lambda store, ids: store.get_data(ids),
        lambda store, ids: store.store_data([b"w" * 1000] * len(ids), ids),
        lambda store, ids: store.delete_data(ids[:50]),
    ],
    ids=["get_data", "store_data", "delete_data"],
)
def test_other_threads_run_during_the_storage_phase(loaded_store, method, spread):
    store, ids = loaded_store
    if spread == "one shard":  # the call's work runs on this thread, still without the lock
        ids = [i for i in ids if i % 5 == 3]
    # Each call is a chance; the watcher needs only one to show the lock was free.
    assert LockWatcher().calls_that_let_it_run(lambda: method(store, ids), attempts=500, until_first=True) == 1


def test_get_data_count_keeps_the_lock(loaded_store):
    store, _ = loaded_store
    assert LockWatcher().calls_that_let_it_run(store.get_data_count, attempts=200) == 0


def test_calls_from_several_threads_overlap(tmp_path):
    store = TarnuVec(str(tmp_path / "db"), 4)
    errors = []

    def work(offset):
        try:
            ids = list(range(offset, offset + 300))
            for round_ in range(5):
                store.store_data([(i, round_) for i in ids], ids)
                assert store.get_data(ids) == [(i, round_) for i in ids]
            store.delete_data(ids[::2])
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k * 1000,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert store.get_data_count() == 6 * 150


WORKLOAD = textwrap.dedent(
    """
    import os, sys, tarnu_vec
    store = tarnu_vec.TarnuVec(sys.argv[1], 7)
    ids = [i * 31 - 4000 for i in range(700)]
    store.store_data([{"i": i, "s": str(i)} for i in ids], ids)
    store.delete_data(ids[::3])
    single = tarnu_vec.TarnuVec(sys.argv[1] + "-single", 1)
    single.store_data(["one", "two"], [1, 2])
    print(repr((store.get_data(ids + [10**9]), store.get_data_count(), single.get_data([2, 1, 3]))))
    print(len(os.listdir("/proc/self/task")))
    """
)


def run_workload(tmp_path, name, threads):
    env = {"TARNU_VEC_THREADS": threads} if threads is not None else {}
    result = subprocess.run(
        [sys.executable, "-c", WORKLOAD, str(tmp_path / name)],
        env={**__import__("os").environ, **env},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    results, thread_count = result.stdout.splitlines()
    return results, int(thread_count)


def test_worker_count_changes_nothing_but_the_threads(tmp_path):
    default, _ = run_workload(tmp_path, "default", None)
    one, one_threads = run_workload(tmp_path, "one", "1")
    three, three_threads = run_workload(tmp_path, "three", "3")
    assert one == three == default
    assert one_threads == 2  # the interpreter thread and the one worker
    assert 2 <= three_threads <= 4
    ids = [i * 31 - 4000 for i in range(700)]
    expected = [None if k % 3 == 0 else {"i": i, "s": str(i)} for k, i in enumerate(ids)] + [None]
    assert default == repr((expected, 700 - 234, ["two", "one", None]))


SPLIT_WORKLOAD = textwrap.dedent(
    """
    import sys
    import numpy as np
    import tarnu_vec

    for num_shards in (2, 3, 5, 8, 9, 67, 130):
        store = tarnu_vec.TarnuVec(f"{sys.argv[1]}/{num_shards}", num_shards, map_size=1 << 20)
        ids = list(range(3 * num_shards + 1))
        store.store_flat_vectors(np.arange(len(ids), dtype=np.float32).reshape(-1, 1), ids)
        store.store_data(ids, ids)
        hits = store.search_flat(np.ones(1, dtype=np.float32), None, len(ids) + 5)
        assert [hit[1] for hit in hits] == ids[::-1], (num_shards, hits)
        assert store.get_data(ids) == ids, num_shards
        del store
    print("ok")
    """
)


@pytest.mark.parametrize("workers", ["2", "3", "8", "70"])
def test_every_shard_is_read_however_the_loop_is_cut_into_parts(tmp_path, workers):
    # Fewer, as many, and more workers than the parts a loop is handed over in.
    result = subprocess.run(
        [sys.executable, "-c", SPLIT_WORKLOAD, str(tmp_path)],
        env={**os.environ, "TARNU_VEC_THREADS": workers},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "ok"


LIMITED_WORKLOAD = textwrap.dedent(
    """
    import os, resource, sys, threading
    import numpy as np
    import tarnu_vec

    limit, amount = sys.argv[2], int(sys.argv[3])
    store = tarnu_vec.TarnuVec(sys.argv[1], 6, map_size=1 << 24)  # maps its files before the limit
    # A deep tree on a small stack (made before the limit): where no worker can
    # start, every level of it runs on that thread.
    chain = (0, "t1")
    for _ in range(300):
        chain = (2, [(0, "t1"), (3, [chain, (0, "t2")])])
    found, go = [], threading.Event()
    threading.stack_size(256 * 1024)
    evaluating = threading.Thread(target=lambda: go.wait() and found.extend(store.get_ids_from_filter(chain).to_list()))
    evaluating.start()
    threads_before = len(os.listdir("/proc/self/task"))
    if limit == "address_space":
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                size = int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + amount, resource.RLIM_INFINITY))
    else:  # processes of a user that nothing else runs as: as root, leave the superuser first
        if os.geteuid() == 0:
            os.setuid(int(sys.argv[4]))
        resource.setrlimit(resource.RLIMIT_NPROC, (threads_before + amount, threads_before + amount))
    ids = list(range(60))
    store.store_data([i * 10 for i in ids], ids)
    store.store_flat_vectors(np.arange(240, dtype=np.float32).reshape(60, 4), ids)
    store.batch_index_insert([(f"t{i % 7}", i) for i in ids])
    assert store.get_data(ids) == [i * 10 for i in ids]
    assert [hit[1] for hit in store.search_flat(np.ones(4, dtype=np.float32), None, 3)] == [59, 58, 57]
    assert sorted(store.get_ids_from_filter((3, [(0, f"t{k}") for k in range(7)] * 20)).to_list()) == ids
    print(len(os.listdir("/proc/self/task")) - threads_before)
    go.set()
    evaluating.join()
    assert sorted(found) == [i for i in ids if i % 7 == 1], found
    """
)

WORKER_STACK = 4 << 20  # each pool worker's stack


def workers_started_under(tmp_path, limit, amount):
    """Runs calls over six shards on eight workers under a resource limit; how
    many threads the pool added."""
    result = subprocess.run(
        [sys.executable, "-c", LIMITED_WORKLOAD, str(tmp_path / "db"), limit, str(amount), str(unused_user_id())],
        env={**__import__("os").environ, "TARNU_VEC_THREADS": "8"},
        capture_output=True,
        text=True,
        timeout=120,
    )
    # Formerly oneTBB failed to start a worker, threw on its own thread and aborted.
    assert result.returncode == 0, result.stderr[-3000:]
    return int(result.stdout)


def test_eight_workers_run_in_a_limited_address_space(tmp_path):
    assert 1 <= workers_started_under(tmp_path, "address_space", 256 << 20) <= 8


def test_loops_run_on_the_calling_side_when_no_worker_can_start(tmp_path):
    # Room for the calls' own memory, not for one worker's stack.
    assert workers_started_under(tmp_path, "address_space", WORKER_STACK // 2) == 0


@pytest.mark.skipif(
    __import__("os").geteuid() != 0, reason="the user's other processes would count towards the limit"
)
@pytest.mark.parametrize("room", [0, 2])
def test_the_pool_starts_no_more_workers_than_can_start(tmp_path, room):
    assert workers_started_under(tmp_path, "processes", room) == room


def grow_shard_elsewhere(path):
    script = (
        "import lmdb, sys\n"
        "env = lmdb.open(sys.argv[1], map_size=1 << 24)\n"
        "with env.begin(write=True) as txn:\n"
        "    txn.put(b'grown elsewhere', b'x' * 3_000_000)\n"
    )
    subprocess.run([sys.executable, "-c", script, path], check=True, timeout=60)


def fault_report_thread_ids(stderr):
    return [int(tid) for tid in re.findall(r"thread .*?\((\d+)\)", stderr)]


def test_fault_in_one_shard_task(tmp_path, capfd):
    base = str(tmp_path / "db")
    store = TarnuVec(base, 5, map_size=1 << 20)
    store.store_data([f"v{i}" for i in range(10)], list(range(10)))
    # Shard 2 can no longer begin a read transaction in this process.
    with ReaderTableFiller(f"{base}/shard_2"):
        capfd.readouterr()
        with pytest.raises(BaseException) as raised:
            store.get_data(list(range(10)))
        assert not isinstance(raised.value, Exception)
        assert raised.value.args[0].endswith(": ReadersFull")
        report = capfd.readouterr().err
        assert "ReadersFull" in report
        # The task ran on a pool worker, not on the interpreter thread.
        assert threading.get_native_id() not in fault_report_thread_ids(report)
        # The store goes on serving the other shards.
        assert store.get_data([0, 1, 3, 4, 9]) == ["v0", "v1", "v3", "v4", "v9"]


@pytest.mark.parametrize(
    "num_shards, identifiers",
    [(1, [1]), (1, [4, 1, 9]), (5, [2]), (5, [7, -12, 2, 7])],
    ids=["one shard", "one shard, three ids", "five shards, one id", "five shards, ids of one shard"],
)
def test_loop_whose_items_lie_in_one_shard_runs_on_the_calling_thread(tmp_path, capfd, num_shards, identifiers):
    base = str(tmp_path / "db")
    store = TarnuVec(base, num_shards, map_size=1 << 20)
    store.store_data(["x"], [identifiers[0]])
    with ReaderTableFiller(f"{base}/shard_{identifiers[0] % num_shards}"):
        capfd.readouterr()
        with pytest.raises(BaseException, match="ReadersFull"):
            store.get_data(identifiers)
        assert fault_report_thread_ids(capfd.readouterr().err) == [threading.get_native_id()]
    assert store.get_data(identifiers[:1]) == ["x"]



# On 4 shards: a term of the shard whose reader table is full, and one of another.
FILTER_SHARDS = 4
FULL_TERM = next(t for t in (f"t{n}" for n in range(100)) if model_shard_for_term(t, FILTER_SHARDS) == 0)
OTHER_TERM = next(t for t in (f"t{n}" for n in range(100)) if model_shard_for_term(t, FILTER_SHARDS) == 1)


@pytest.mark.parametrize(
    "tree, on_calling_thread",
    [
        ((0, FULL_TERM), True),
        ((4, (4, (0, FULL_TERM))), True),
        ((2, [(0, FULL_TERM)]), True),
        ((1, "t", "u"), False),  # its shards on the pool
        ((2, [(0, OTHER_TERM), (0, FULL_TERM)]), False),  # the whole tree on a worker
        ((4, (3, [(0, FULL_TERM), (0, OTHER_TERM)])), False),
    ],
    ids=["Term", "Term under Nots", "And of one Term", "Range", "And of two Terms", "Not of an Or"],
)
def test_a_lone_term_is_read_on_the_calling_thread_and_a_branch_on_a_worker(tmp_path, capfd, tree, on_calling_thread):
    base = str(tmp_path / "db")
    store = TarnuVec(base, FILTER_SHARDS, map_size=1 << 20)
    store.batch_index_insert([(FULL_TERM, 1), (OTHER_TERM, 2)])
    with ReaderTableFiller(f"{base}/shard_0"):
        capfd.readouterr()
        with pytest.raises(BaseException, match="^RO txn: ReadersFull$"):
            store.get_ids_from_filter(tree)
        [faulted_on] = fault_report_thread_ids(capfd.readouterr().err)
        assert (faulted_on == threading.get_native_id()) == on_calling_thread
    assert store.get_ids_from_filter((0, FULL_TERM)).to_list() == [1]

# Every identifier is 2 modulo 5 and every entry has one term, so each call's
# LMDB work runs on the calling thread: page splits and merges, overflow pages
# of large values, continued and new vector pages, the index's keys.
ONE_SHARD_WORK = textwrap.dedent(
    """
    import resource, sys, threading
    import numpy as np
    import tarnu_vec

    base, where = sys.argv[1], sys.argv[2]
    store = tarnu_vec.TarnuVec(base, 5, map_size=1 << 28)
    failures = []

    def work():
        try:
            ids = [5 * i + 2 for i in range(3000)]
            model = {}
            for start in range(0, len(ids), 100):
                chunk = ids[start:start + 100]
                values = [bytes([i % 251]) * (i * 7919 % 300_000 if i % 50 == 2 else i % 700) for i in chunk]
                store.store_data(values, chunk)
                model.update(zip(chunk, values))
            assert store.get_data(ids) == [model[i] for i in ids]
            for i in ids[::2]:
                store.delete_data([i])
                del model[i]
            assert store.get_data(ids) == [model.get(i) for i in ids]
            rows = np.arange(600 * 8, dtype=np.float32).reshape(600, 8)
            for start in range(0, 600, 7):
                store.store_flat_vectors(rows[start:start + 7], ids[start:min(start + 7, 600)])
            assert sorted(i for _, i in store.search_flat(np.ones(8, dtype=np.float32), None, 1000)) == ids[:600]
            store.batch_index_insert([("colour:red", i) for i in ids])
            store.batch_index_delete([("colour:red", i) for i in ids[::3]])
            found = store.get_ids_from_filter((0, "colour:red")).to_list()
            assert sorted(found) == sorted(set(ids) - set(ids[::3]))
        except BaseException as error:  # the fault exception too
            failures.append(repr(error))

    if where == "thread":
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    else:  # the main thread, under the stack limit this interpreter started with
        assert resource.getrlimit(resource.RLIMIT_STACK)[0] == 256 * 1024
        work()
    print(failures)
    """
)


def limit_stack_to_256_kib():
    resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.mark.parametrize("where", ["thread", "main thread under ulimit -s 256"])
def test_calls_on_one_shard_run_on_threads_with_small_stacks(tmp_path, where):
    result = subprocess.run(
        [sys.executable, "-c", ONE_SHARD_WORK, str(tmp_path / "db"), where.split()[0]],
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
        preexec_fn=None if where == "thread" else limit_stack_to_256_kib,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "[]"


def test_every_faulting_task_reports_and_one_fault_is_raised(tmp_path, capfd):
    base = str(tmp_path / "db")
    store = TarnuVec(base, 5, map_size=1 << 20)
    store.store_data([f"v{i}" for i in range(10)], list(range(10)))
    with ReaderTableFiller(f"{base}/shard_1"), ReaderTableFiller(f"{base}/shard_3"):
        capfd.readouterr()
        with pytest.raises(BaseException) as raised:
            store.get_data(list(range(10)))
        assert raised.value.args[0].endswith(": ReadersFull")
        assert capfd.readouterr().err.count("ReadersFull") == 2
    # With the reader slots given back, the shards read again.
    assert store.get_data([1, 3]) == ["v1", "v3"]


@pytest.mark.parametrize("resized, readers_full", [(1, 3), (3, 1)])
def test_a_grown_map_is_adopted_beside_a_faulting_shard(tmp_path, resized, readers_full):
    base = str(tmp_path / "db")
    store = TarnuVec(base, 5, map_size=1 << 20)
    store.store_data([f"v{i}" for i in range(10)], list(range(10)))
    grow_shard_elsewhere(f"{base}/shard_{resized}")
    with ReaderTableFiller(f"{base}/shard_{readers_full}"):
        with pytest.raises(BaseException, match=": ReadersFull$"):
            store.get_data(list(range(10)))
    # The grown shard took its new size in that call; every shard reads.
    assert store.get_data(list(range(10))) == [f"v{i}" for i in range(10)]


FIRST_CALL_UNDER_A_LIMIT = textwrap.dedent(
    """
    import os, resource, sys
    import numpy as np
    import tarnu_vec

    path, megabytes, call = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    store = tarnu_vec.TarnuVec(path, 6, map_size=1 << 26)  # maps its files before the limit
    query = np.ones(16, dtype=np.float32)
    selected = store.get_ids_from_filter((0, "t1"))
    sizes = (100, 1000, 10000)
    payloads = {n: [b"x" * 100] * n for n in sizes}
    rows = {n: np.ones((n, 16), dtype=np.float32) for n in sizes}
    ids = {n: list(range(5000, 5000 + n)) for n in sizes}
    entries = {n: [(f"t{i % 7}", i) for i in ids[n]] for n in sizes}
    calls = {
        "store_data": lambda n: store.store_data(payloads[n], ids[n]),
        "get_data": lambda n: store.get_data(list(range(n))),
        "delete_data": lambda n: store.delete_data(ids[n]),
        "get_data_count": lambda n: store.get_data_count(),
        "store_flat_vectors": lambda n: store.store_flat_vectors(rows[n], ids[n]),
        "search_flat": lambda n: store.search_flat(query, None, n),
        "search_flat with a filter": lambda n: store.search_flat(query, selected, n),
        "delete_flat_vectors": lambda n: store.delete_flat_vectors(list(range(0, 3 * n, 3)), 16),
        "compact_vectors": lambda n: store.compact_vectors(16),
        "batch_index_insert": lambda n: store.batch_index_insert(entries[n]),
        "batch_index_delete": lambda n: store.batch_index_delete(entries[n]),
        "get_ids_from_filter": lambda n: store.get_ids_from_filter((3, [(0, f"t{k}") for k in range(7)] * (n // 100))),
    }
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            size = int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (megabytes << 20), resource.RLIM_INFINITY))
    outcomes = []
    for n in sizes:  # until memory runs out, on the workers or here
        try:
            calls[call](n)
            outcomes.append("ok")
        except MemoryError:
            outcomes.append("MemoryError")
        except OSError as error:  # memory running out is never one
            outcomes.append(f"OSError {error}")
    print(outcomes)
    """
)

LIMITED_CALLS = [
    "store_data",
    "get_data",
    "delete_data",
    "get_data_count",
    "store_flat_vectors",
    "search_flat",
    "search_flat with a filter",
    "delete_flat_vectors",
    "compact_vectors",
    "batch_index_insert",
    "batch_index_delete",
    "get_ids_from_filter",
]


@pytest.fixture(scope="module")
def filled_store_files(tmp_path_factory):
    path = tmp_path_factory.mktemp("limits") / "db"
    store = TarnuVec(str(path), 6, map_size=1 << 26)
    ids = list(range(3000))
    store.store_data([i * 10 for i in ids], ids)
    store.store_flat_vectors(np.random.default_rng(1).random((3000, 16), dtype=np.float32), ids)
    store.batch_index_insert([(f"t{i % 7}", i) for i in ids])
    store.close()
    return path


@without_sanitizer  # its runtime needs address space for every thread beside ours
@pytest.mark.parametrize(
    "workers, megabytes, call",
    # Below 16 MB, LMDB's transactions run out of memory too: every method.
    [(8, megabytes, call) for megabytes in [*range(16), *range(16, 45, 4)] for call in LIMITED_CALLS]
    # Many workers in a larger space: the pool's start.
    + [
        (32, megabytes, call)
        for megabytes in (100, 180, 260, 340, 500, 700)
        for call in ("store_data", "search_flat", "get_ids_from_filter")
    ],
)
def test_first_call_under_an_address_space_limit_ends_normally(filled_store_files, tmp_path, workers, megabytes, call):
    # Formerly the pool admitted workers that could start but not raise: the
    # first exception on one ended the process ("cannot allocate memory for
    # thread-local data"), and a filter tree's release could end it too. With
    # many workers, each one's malloc arena (64 MB of address space) left no
    # room for the next one's stack, and oneTBB ended the process. And a
    # transaction that LMDB could not allocate was an OSError in some methods.
    path = tmp_path / "db"
    shutil.copytree(filled_store_files, path)
    result = subprocess.run(
        [sys.executable, "-c", FIRST_CALL_UNDER_A_LIMIT, str(path), str(megabytes), call],
        env={**os.environ, "TARNU_VEC_THREADS": str(workers), "OPENBLAS_NUM_THREADS": "1"},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    # Each call succeeds or raises MemoryError: LMDB's ENOMEM too, never OSError.
    outcomes = ast.literal_eval(result.stdout)
    assert len(outcomes) == 3 and set(outcomes) <= {"ok", "MemoryError"}, outcomes


COUNTED_WORKLOAD = textwrap.dedent(
    """
    import os, sys, tarnu_vec
    store = tarnu_vec.TarnuVec(sys.argv[1], 7)
    store.store_data(list(range(100)), list(range(100)))
    assert store.get_data(list(range(100))) == list(range(100))
    print(len(os.listdir("/proc/self/task")))
    """
)

PROCESSORS = len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "value, answer",
    [
        ("-1", "is not a positive decimal integer"),
        ("0", "is not a positive decimal integer"),
        ("abc", "is not a positive decimal integer"),
        ("0x10", "is not a positive decimal integer"),
        ("", "is not a positive decimal integer"),
        (" 4", "is not a positive decimal integer"),
        ("+4", "is not a positive decimal integer"),
        ("4\n\x1b[2J", "is not a positive decimal integer"),  # shown escaped, on one line
        ("18446744073709551615", "is more than 4 workers per logical processor"),
        ("99999999999999999999999", "is more than 4 workers per logical processor"),
        (str(4 * PROCESSORS + 1), "is more than 4 workers per logical processor"),
    ],
)
def test_worker_count_setting_refused_or_capped(tmp_path, value, answer):
    result = subprocess.run(
        [sys.executable, "-c", COUNTED_WORKLOAD, str(tmp_path / "db")],
        env={**os.environ, "TARNU_VEC_THREADS": value},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("\n") == 1 and "\x1b" not in result.stderr, result.stderr
    lines = [line for line in result.stderr.splitlines() if "TARNU_VEC_THREADS" in line]
    shown = value.replace("\n", "\\x0a").replace("\x1b", "\\x1b")
    assert len(lines) == 1 and lines[0].startswith(f"tarnu_vec: TARNU_VEC_THREADS={shown} {answer}"), lines
    workers = int(result.stdout) - 1  # beside the interpreter thread
    if "positive" in answer:
        # Refused: the default, one worker per logical processor, which -1 asks for elsewhere.
        assert "-1" in lines[0] and f"the pool has the default, {PROCESSORS} workers" in lines[0]
        assert workers == PROCESSORS
    else:
        assert f"the pool has at most {4 * PROCESSORS} workers" in lines[0]
        assert workers <= 4 * PROCESSORS


# A machine of 4096 processor ids, of which the process may run on four, three
# of them beyond the 1024 that a cpu_set_t holds: like the kernel, it refuses a
# mask too small for every id.
WIDE_MACHINE_AFFINITY = textwrap.dedent(
    r"""
    #define _GNU_SOURCE
    #include <errno.h>
    #include <sched.h>
    #include <string.h>

    static const int ALLOWED[] = {3, 1029, 2050, 4095};

    int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* mask) {
        (void)pid;
        if (size * 8 < 4096) {
            errno = EINVAL;
            return -1;
        }
        memset(mask, 0, size);
        for (unsigned i = 0; i < sizeof ALLOWED / sizeof ALLOWED[0]; ++i) CPU_SET_S(ALLOWED[i], size, mask);
        return 0;
    }
    """
)


def two_usable_processors():
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        pytest.skip("the affinity mask holds one processor")
    if shutil.which("taskset") is None:
        pytest.skip("taskset (util-linux) is not installed")
    return ["taskset", "-c", f"{usable[0]},{usable[-1]}"]


def wide_machine(tmp_path):
    library = build_preload_library(tmp_path, "wide_machine", WIDE_MACHINE_AFFINITY)
    # After a sanitizer's runtime, which must come first.
    return {"LD_PRELOAD": f"{os.environ.get('LD_PRELOAD', '')} {library}".strip()}


@pytest.mark.parametrize("placement", ["as started", "taskset to two", "beyond 1024 processors"])
def test_default_worker_count_is_the_affinity_mask_size(tmp_path, placement):
    prefix, extra_env = [], {}
    if placement == "taskset to two":
        prefix = two_usable_processors()
    elif placement == "beyond 1024 processors":
        extra_env = wide_machine(tmp_path)
    code = COUNTED_WORKLOAD + "print(len(os.sched_getaffinity(0)))\n"
    env = {key: value for key, value in os.environ.items() if key != "TARNU_VEC_THREADS"}
    result = subprocess.run(
        [*prefix, sys.executable, "-c", code, str(tmp_path / "db")],
        env={**env, **extra_env},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    threads, usable = map(int, result.stdout.split())
    assert usable == {"as started": PROCESSORS, "taskset to two": 2, "beyond 1024 processors": 4}[placement]
    assert threads - 1 == usable  # the workers, beside the interpreter thread


NESTED_FILTERS = textwrap.dedent(
    """
    import random, sys, threading
    import tarnu_vec

    store = tarnu_vec.TarnuVec(sys.argv[1], 6, map_size=1 << 26)
    rng = random.Random(7)
    terms = {f"t{k}": set(rng.sample(range(-3000, 3000), 400)) for k in range(12)}
    store.batch_index_insert([(term, i) for term, ids in terms.items() for i in ids])

    def tree(depth, negations):
        # A random And/Or tree `depth` levels deep, two of whose children go on
        # down in the upper levels and one below, and the set it must select
        # (None below a Not).
        if depth == 0:
            term = rng.choice(sorted(terms))
            return (0, term), terms[term]
        op = rng.choice((2, 3))
        deep = 2 if depth > 14 else 1
        children = [tree(depth - 1, negations) for _ in range(deep)]
        children += [tree(0, False) for _ in range(rng.choice((0, 1, 2)))]
        if negations and rng.random() < 0.1:
            children.append(((4, children[0][0]), None))
        sets = [s for _, s in children]
        expected = None if None in sets else (set.intersection if op == 2 else set.union)(*sets)
        return (op, [node for node, _ in children]), expected

    trees = [tree(depth, negations) for depth in (3, 18, 22) for negations in (False, True) for _ in range(3)]
    # Chains far deeper than the levels evaluated in parallel.
    chain, chain_set = (0, "t1"), terms["t1"]
    for k in range(200):
        chain = (2, [(3, [chain, (0, "t2")]), (3, [(0, "t1"), (0, f"t{k % 12}")])])
        chain_set = (chain_set | terms["t2"]) & (terms["t1"] | terms[f"t{k % 12}"])
    trees.append((chain, chain_set))
    answers = []

    def evaluate():  # on a small stack, as any thread may
        for node, expected in trees:
            found = store.get_ids_from_filter(node)
            if expected is not None:
                assert sorted(found.to_list()) == sorted(expected)
            answers.append((len(found), sorted(found.to_list())))

    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=evaluate)
    thread.start()
    thread.join()
    assert len(answers) == len(trees)
    print(hash(repr(answers)))
    """
)


def nested_filter_answers(path, workers):
    result = subprocess.run(
        [sys.executable, "-c", NESTED_FILTERS, str(path)],
        env={**os.environ, "TARNU_VEC_THREADS": str(workers), "PYTHONHASHSEED": "0"},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


@pytest.mark.parametrize("workers", [2, 3, 8, 32])
def test_nested_filters_select_the_same_under_every_worker_count(tmp_path, workers):
    # The upper levels of And and Or nodes run as nested loops, each waiting
    # worker running others' tasks; the answers are exact whatever the workers.
    alone = nested_filter_answers(tmp_path / "one", 1)
    assert nested_filter_answers(tmp_path / "many", workers) == alone
