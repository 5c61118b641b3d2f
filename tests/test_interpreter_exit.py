"""Interpreter exit while daemon threads are inside calls.

At exit CPython ends each daemon thread that waits for the interpreter lock with
a forced unwind; the process must still end with the program's own status."""

import os
import subprocess
import sys
import textwrap

import pytest

EXIT_STATUS = 7

PROGRAM = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import tarnu_vec


    class Point:
        # Pickling and unpickling run Python code, where the lock may be let go.
        def __init__(self, x):
            self.x = x

        def __reduce__(self):
            return (Point, (self.x,))


    class Index:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value


    store = tarnu_vec.TarnuVec(sys.argv[1], num_shards=3, map_size=1 << 26)
    ids = list(range(40))
    vectors = np.ones((len(ids), 4), dtype=np.float32)
    store.store_data([Point(i) for i in ids], ids)
    store.store_flat_vectors(vectors, ids)
    store.batch_index_insert([(f"t{i % 3}", i) for i in ids])
    allowed = store.get_ids_from_filter((0, "t1"))
    calls = [
        lambda: store.get_data([Index(i) for i in ids]),
        lambda: store.store_data([Point(i) for i in ids], ids),
        lambda: store.delete_data([1000, 1001]),
        lambda: store.store_flat_vectors(vectors[:2], [2000, 2001]),
        lambda: store.delete_flat_vectors([2000], 4),
        lambda: store.compact_vectors(4),
        lambda: store.search_flat(vectors[0], allowed, 5),
        lambda: store.batch_index_insert([("t0", 1)]),
        lambda: store.batch_index_delete([("gone", 1)]),
        lambda: store.get_ids_from_filter((3, [(2, [(0, "t0"), (1, "t", "u")]), (4, (0, "t2"))])),
    ]


    def keep_calling(call):
        while True:
            call()


    for call in calls:
        for _ in range(2):
            threading.Thread(target=keep_calling, args=(call,), daemon=True).start()
    time.sleep(float(sys.argv[2]))
    sys.exit(EXIT_STATUS)
    """
).replace("EXIT_STATUS", str(EXIT_STATUS))


def child_environment():
    env = dict(os.environ)
    # Such a process never releases what its daemon threads hold, which a leak
    # checker (LeakSanitizer in the sanitizer runs) would report at exit.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


@pytest.mark.parametrize("run", range(30))
def test_exit_with_daemon_threads_inside_calls(tmp_path, run):
    # Formerly the forced unwind met a noexcept frame: SIGABRT, status 134.
    result = subprocess.run(
        [sys.executable, "-c", PROGRAM, str(tmp_path / "db"), str(0.02 + 0.01 * (run % 5))],
        env=child_environment(), capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == EXIT_STATUS, result.stderr[-3000:]
