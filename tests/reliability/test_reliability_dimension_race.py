"""Threads that store vectors of different dimensions into one store at the same
moment: at most one dimension is accepted, the refused call writes nothing, and
the store then searches, deletes and compacts at the accepted dimension."""

import itertools
import os
import random
import signal
import subprocess
import threading

import numpy as np
import pytest

import tarnu_vec
import thread_waits
from child_process import python_command, python_env
from forked_children import REAP_CHILDREN
from held_writer import HeldWriter
from sanitizers import without_sanitizer
from shard_files import ShardContents
from thread_waits import wait_until_sleeping_untimed

pytestmark = pytest.mark.concurrency

RUNS = 150


def race(store, calls):
    """Runs every (dim, identifier) call of `calls` in a thread of its own, all
    released at once; returns the dimensions accepted and the errors raised."""
    barrier = threading.Barrier(len(calls))
    accepted, errors = [], []

    def call(dim, identifier):
        vectors = np.full((1, dim), identifier + 1, dtype=np.float32)
        barrier.wait()
        try:
            store.store_flat_vectors(vectors, [identifier])
            accepted.append(dim)
        except ValueError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=call, args=c) for c in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a call hung"
    return accepted, errors


def check_usable_at(store, base, num_shards, dim, identifiers):
    query = np.ones(dim, dtype=np.float32)
    hits = store.search_flat(query, None, 10)
    assert sorted(identifier for _, identifier in hits) == sorted(identifiers)
    store.delete_flat_vectors(identifiers[:1], dim)
    assert store.compact_vectors(dim) == 1
    # The files hold the accepted records only, at their own record length.
    contents = ShardContents(base, num_shards)
    assert sorted(i for i, _ in contents.vector_records(dim).elements()) == sorted(identifiers[1:])


@pytest.mark.parametrize(
    "calls",
    [
        [(4, 0), (8, 1)],  # one shard each, as routed on two shards
        [(4, 0), (8, 0)],  # the same shard
        [(4, 0), (4, 1), (8, 1), (8, 2)],  # two threads of each dimension
    ],
    ids=["two-shards", "one-shard", "two-of-each"],
)
def test_threads_storing_two_dimensions_into_an_empty_store_accept_one(tmp_path, calls):
    num_shards = 2
    for run in range(RUNS):
        base = str(tmp_path / f"db{run}")
        store = tarnu_vec.TarnuVec(base, num_shards, 1 << 24)
        accepted, errors = race(store, calls)
        assert len(set(accepted)) == 1, (run, accepted, errors)
        assert all("do not match the dimension" in error for error in errors), errors
        [dim] = set(accepted)
        winners = [identifier for d, identifier in calls if d == dim]
        assert accepted == [dim] * len(winners)
        check_usable_at(store, base, num_shards, dim, winners)


def test_two_stores_on_one_directory_share_the_gate(tmp_path):
    """Two objects on the same shard files are one store to the check."""
    for run in range(RUNS // 3):
        base = str(tmp_path / f"db{run}")
        first, second = tarnu_vec.TarnuVec(base, 2, 1 << 24), tarnu_vec.TarnuVec(base, 2, 1 << 24)
        barrier = threading.Barrier(2)
        outcomes = []

        def call(store, dim, identifier):
            barrier.wait()
            try:
                store.store_flat_vectors(np.ones((1, dim), dtype=np.float32), [identifier])
                outcomes.append(dim)
            except ValueError:
                outcomes.append(None)

        threads = [threading.Thread(target=call, args=a) for a in ((first, 4, 0), (second, 8, 1))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert sorted(outcomes, key=str) in ([4, None], [8, None]), outcomes


def test_wrong_dimensions_from_threads_never_refuse_or_spoil_the_right_one(tmp_path):
    """A store of dimension 4 whose shards hold full pages, and threads that mix
    calls of dimension 4 with calls of dimensions that no full page fits: every
    dimension-4 call is accepted, every other refused."""
    import random

    base = str(tmp_path / "db")
    store = tarnu_vec.TarnuVec(base, 3, 1 << 26)
    stored = 3 * 2 * 256  # two full pages per shard
    store.store_flat_vectors(np.ones((stored, 4), dtype=np.float32), range(stored))
    results, lock = [], threading.Lock()

    def worker(seed):
        rng = random.Random(seed)
        for call in range(150):
            dim = rng.choice([4, 4, 1, 2, 8, 16])
            identifier = 10_000 + seed * 1000 + call
            try:
                store.store_flat_vectors(np.ones((rng.randint(1, 5), dim), dtype=np.float32), [identifier])
                outcome = True
            except ValueError:
                outcome = False
            with lock:
                results.append((dim, identifier, outcome))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
        assert not thread.is_alive(), "a call hung"
    assert all(outcome == (dim == 4) for dim, _, outcome in results)
    accepted = sorted([i for dim, i, _ in results if dim == 4] + list(range(stored)))
    assert sorted(i for _, i in store.search_flat(np.ones(4, dtype=np.float32), None, 10**6)) == accepted


STREAM_THREADS = 4
STREAM_DIM = 64
STREAM_CALLS = 500  # at most, per thread: far more than the calls inside at any moment


def test_a_call_of_another_dimension_waits_for_the_calls_inside_not_for_a_stream_of_threads(tmp_path):
    """Four threads keep storing 64 rows at the store's dimension; a fifth makes
    one call of another dimension. The first call of each of the four is kept
    inside, by another process's writer of shard 0, until the fifth is seen
    waiting. It is answered as those calls leave, with its ValueError, and only a
    call that each thread began after it can come first (the one let in as it
    leaves, should it take the interpreter lock back first); it used to wait for
    the whole stream."""
    base, map_size = tmp_path / "db", 1 << 28
    store = tarnu_vec.TarnuVec(str(base), 4, map_size)
    store.store_flat_vectors(np.ones((4, STREAM_DIM), dtype=np.float32), range(4))
    tickets = itertools.count()  # one order for every thread's beginnings and ends
    stream_calls, other_call, outcome = [], {}, []
    first_begun = [threading.Event() for _ in range(STREAM_THREADS)]
    answered = threading.Event()

    def stream(n):
        rows = np.ones((64, STREAM_DIM), dtype=np.float32)
        first = 1000 + n * 10**6
        for call in range(STREAM_CALLS):
            began = next(tickets)
            first_begun[n].set()
            store.store_flat_vectors(rows, range(first + 64 * call, first + 64 * (call + 1)))
            stream_calls.append((began, next(tickets), first + 64 * call))
            if answered.is_set() and call > 0 and stream_calls[-1][0] > other_call["ended"]:
                return  # began after the answer: the stream ran on beside it

    def other():
        other_call["began"] = next(tickets)
        try:
            store.store_flat_vectors(np.ones((1, STREAM_DIM + 1), dtype=np.float32), [1])
            outcome.append("stored")
        except ValueError as error:
            outcome.append(str(error))
        other_call["ended"] = next(tickets)
        answered.set()

    threads = [threading.Thread(target=stream, args=(n,)) for n in range(STREAM_THREADS)]
    with HeldWriter(base / "shard_0", map_size) as writer:
        for thread in threads:
            thread.start()
        assert all(begun.wait(60) for begun in first_begun)
        waiting = threading.Thread(target=other)
        waiting.start()
        wait_until_sleeping_untimed(waiting)
        writer.release()
        for thread in threads + [waiting]:
            thread.join(timeout=600)
            assert not thread.is_alive(), "a call hung"
    assert outcome == [f"the stored vector records do not match the dimension {STREAM_DIM + 1} of this call"]
    overtaking = [call for call in stream_calls if call[0] > other_call["began"] and call[1] < other_call["ended"]]
    assert len(overtaking) <= STREAM_THREADS, (len(overtaking), len(stream_calls))
    assert len(stream_calls) < STREAM_THREADS * STREAM_CALLS  # the stream stopped soon after the answer
    # Every call of the stream was stored, and nothing of the refused one.
    stored = sorted(i for _, i in store.search_flat(np.ones(STREAM_DIM, dtype=np.float32), None, 10**6))
    assert stored == sorted([*range(4)] + [first + j for _, _, first in stream_calls for j in range(64)])
    assert store.compact_vectors(STREAM_DIM) == 0


def test_threads_of_stores_on_shared_shards_and_random_dimensions_never_deadlock(tmp_path):
    """Stores of 4, 3 and 2 shards on one directory take overlapping sets of the
    same gates; threads make calls of random dimensions and sizes on random ones
    of them. Every shard holds full pages of dimension 4, which no other
    dimension of the mix fits: every call ends, the dimension-4 calls stored."""
    base = str(tmp_path / "db")
    stores = [tarnu_vec.TarnuVec(base, n, 1 << 28) for n in (4, 3, 2)]
    full = 4 * 2 * 256
    stores[0].store_flat_vectors(np.ones((full, 4), dtype=np.float32), range(full))
    results, lock = [], threading.Lock()

    def worker(seed):
        rng = random.Random(seed)
        for call in range(120):
            store, dim = rng.choice(stores), rng.choice([4, 4, 4, 1, 2, 8, 16])
            rows = rng.choice([1, 8, 64])
            first = 10**6 * (seed + 1) + 64 * call
            try:
                store.store_flat_vectors(np.ones((rows, dim), dtype=np.float32), range(first, first + rows))
                outcome = True
            except ValueError:
                outcome = False
            with lock:
                results.append((dim, range(first, first + rows), outcome))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(10)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
        assert not thread.is_alive(), "calls waited for each other for good"
    assert all(outcome == (dim == 4) for dim, _, outcome in results)
    accepted = sorted([i for dim, ids, _ in results if dim == 4 for i in ids] + list(range(full)))
    assert sorted(i for _, i in stores[0].search_flat(np.ones(4, dtype=np.float32), None, 10**7)) == accepted


def run_beside_a_held_writer(script, base, map_size):
    """Runs `script` (base, map_size) in a new interpreter while another process
    holds shard 0's writer: the script prints "opened" once its store is open,
    then "let go" when the writer may go; returns the rest of its output, the
    lines before "let go" included."""
    env = python_env()
    env["PYTHONPATH"] += os.pathsep + os.path.dirname(os.path.abspath(thread_waits.__file__))
    process = subprocess.Popen(python_command(script, base, map_size), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        assert process.stdout.readline() == "opened\n", process.stderr.read()
        with HeldWriter(os.path.join(base, "shard_0"), map_size):
            process.stdin.write("\n")
            process.stdin.flush()
            before = []
            while (line := process.stdout.readline()) not in ("let go\n", ""):
                before.append(line)
            assert line, process.stderr.read()
        stdout, stderr = process.communicate(timeout=600)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 0, stderr
    return "".join(before + [stdout]).strip()


# A call of dimension 8 waits at the gate behind one of dimension 4 that waits
# for shard 0's writer; the call made on the main thread.
WAIT_AT_THE_GATE = """
import sys, threading
import numpy as np
import tarnu_vec
from thread_waits import wait_until_sleeping_untimed

base, map_size = sys.argv[1], int(sys.argv[2])
store = tarnu_vec.TarnuVec(base, 2, map_size)
store.store_flat_vectors(np.ones((2, 4), dtype=np.float32), [0, 1])
print("opened", flush=True)
sys.stdin.readline()  # shard 0's writer is held now
inside = threading.Thread(target=store.store_flat_vectors, args=(np.ones((1, 4), dtype=np.float32), [2]))
inside.start()
assert wait_until_sleeping_untimed(inside)
"""

INTERRUPTED_AT_THE_GATE = WAIT_AT_THE_GATE + """
import os, signal
# A process started in the background inherits SIGINT ignored, and Python then
# leaves it so: Ctrl-C is what this test sends.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt_the_wait():
    wait_until_sleeping_untimed(threading.main_thread())
    os.kill(os.getpid(), signal.SIGINT)
    print("let go", flush=True)

interrupter = threading.Thread(target=interrupt_the_wait)
interrupter.start()
events = []
try:
    try:
        store.store_flat_vectors(np.ones((1, 8), dtype=np.float32), [3])
        events.append("stored")
    except ValueError:
        events.append("refused")
    interrupter.join()  # the signal has been sent: it is raised here at the latest
    for _ in range(10**6):
        pass
except KeyboardInterrupt:
    events.append("KeyboardInterrupt")
inside.join()
print(events, sorted(i for _, i in store.search_flat(np.ones(4, dtype=np.float32), None, 10)))
"""


def test_ctrl_c_during_a_wait_at_the_gate_comes_after_the_call_answers_on_the_main_thread(tmp_path):
    """SIGINT reaches the process while its main thread waits at the gate: the
    wait goes on until the call inside has left, the call is answered, and then
    KeyboardInterrupt is raised, as after any call."""
    output = run_beside_a_held_writer(INTERRUPTED_AT_THE_GATE, str(tmp_path / "db"), 1 << 24)
    assert output == "['refused', 'KeyboardInterrupt'] [0, 1, 2]"


FORKED_DURING_A_WAIT_AT_THE_GATE = WAIT_AT_THE_GATE + """
import os, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
answers = []

def other_dimension():
    try:
        store.store_flat_vectors(np.ones((1, 8), dtype=np.float32), [3])
        answers.append("stored")
    except ValueError:
        answers.append("refused")

waiting = threading.Thread(target=other_dimension)
waiting.start()
wait_until_sleeping_untimed(waiting)
children = []
for n in range(10):
    pid = os.fork()
    if pid == 0:
        # Stores of the child's own: the parent's directory (shard 1, whose
        # writer is free) and one of its own, at both dimensions.
        ok = True
        for path in (base, f"{base}-child{n}"):
            child = tarnu_vec.TarnuVec(path, 2, map_size)
            child.store_flat_vectors(np.ones((1, 4), dtype=np.float32), [2 * n + 11])
            try:
                child.store_flat_vectors(np.ones((1, 8), dtype=np.float32), [2 * n + 11])
                ok = False
            except ValueError:
                pass
        os._exit(0 if ok else 1)
    children.append(pid)
""" + REAP_CHILDREN + """
print("let go", flush=True)
waiting.join()
inside.join()
print(answers, sorted(i for _, i in store.search_flat(np.ones(4, dtype=np.float32), None, 100)))
"""


@without_sanitizer  # its allocator's lock, held by another thread, stays held in a child
def test_children_forked_while_a_thread_waits_at_the_gate_all_finish(tmp_path):
    output = run_beside_a_held_writer(FORKED_DURING_A_WAIT_AT_THE_GATE, str(tmp_path / "db"), 1 << 24)
    # Every child finished, and their records went to shard 1 of the parent's directory.
    assert output == f"{[0] * 10}\n['refused'] {sorted([0, 1, 2] + [2 * n + 11 for n in range(10)])}"


def test_a_one_shard_call_of_the_stores_dimension_waits_behind_a_waiting_call_of_another_thread(tmp_path):
    """A call inside waits for another process's writer of shard 0; a call of
    another dimension waits for it at the gate; a call of the store's own
    dimension to shard 1 alone then waits behind that one, and so for the
    writer, though it needs neither shard 0 nor the pool."""
    base, map_size = tmp_path / "db", 1 << 24
    store = tarnu_vec.TarnuVec(str(base), 2, map_size)
    store.store_flat_vectors(np.ones((2, 4), dtype=np.float32), [0, 1])
    tickets = itertools.count()
    ended = {}

    def call(name, dim, identifier):
        try:
            store.store_flat_vectors(np.ones((1, dim), dtype=np.float32), [identifier])
        except ValueError:
            name += " refused"
        ended[name] = next(tickets)

    with HeldWriter(base / "shard_0", map_size) as writer:
        threads = []
        for name, dim, identifier in [("inside", 4, 2), ("other dimension", 8, 3), ("one shard", 4, 5)]:
            threads.append(threading.Thread(target=call, args=(name, dim, identifier)))
            threads[-1].start()
            wait_until_sleeping_untimed(threads[-1])
        released = next(tickets)
        writer.release()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a call hung"
    assert sorted(ended) == ["inside", "one shard", "other dimension refused"]
    assert all(ticket > released for ticket in ended.values()), (released, ended)
    assert sorted(i for _, i in store.search_flat(np.ones(4, dtype=np.float32), None, 10)) == [0, 1, 2, 5]
