import os
import subprocess
import sys

import numpy as np
import pytest

import tarnu_vec
from vector_shard_files import (
    MAP_SIZE,
    f32,
    open_store,
    page_key,
    raises_fault,
    record_bytes,
    record_key,
    sequential_scores,
    write_items,
)


# --- Exact scores on every kernel path ---------------------------------------


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


KERNEL_FLAGS = {"scalar": set(), "avx2": {"avx2"}, "avx512": {"avx2", "avx512f"}}


def score_cases():
    rng = np.random.default_rng(7)
    cases = {}
    for dim in (0, 1, 3, 7, 8, 9, 15, 16, 17, 33, 130, 259):
        cases[f"random_dim{dim}"] = (rng.standard_normal((301, dim)), rng.standard_normal(dim))
    # Wide records, and the widths where the kernels change how far ahead they
    # fetch; the row counts leave every kind of tail after the blocks of 16 and
    # 8 records in a shard (ids go to shard id % 3) and in a third of it.
    for dim, rows in ((31, 81), (32, 150), (510, 90), (511, 301), (767, 120), (768, 301), (1536, 141), (2049, 70)):
        cases[f"random_dim{dim}"] = (rng.standard_normal((rows, dim)), rng.standard_normal(dim))
    # Shards of several pages: scored one page after another within a task,
    # and in tasks of one page each.
    for rows, dim in ((3000, 40), (1600, 600)):
        cases[f"pages_dim{dim}"] = (rng.standard_normal((rows, dim)), rng.standard_normal(dim))
    # Magnitudes far apart, so that any reordering of the sum changes the bits.
    spread = rng.standard_normal((1000, 41)) * 10.0 ** rng.integers(-8, 9, (1000, 41))
    cases["cancellation"] = (spread, rng.standard_normal(41) * 10.0 ** rng.integers(-4, 5, 41))
    zeros = rng.choice(f32([0.0, -0.0]), (67, 19))
    cases["signed_zeros"] = (zeros, rng.choice(f32([0.0, -0.0, 1.0, -1.0]), 19))
    cases["subnormals"] = (
        rng.standard_normal((53, 23)) * 1e-39,
        rng.standard_normal(23) * 1e-3,
    )
    infinite = rng.standard_normal((45, 24))
    infinite[np.arange(45), rng.integers(0, 24, 45)] = rng.choice([np.inf, -np.inf], 45)
    cases["infinities"] = (infinite, rng.uniform(0.5, 2.0, 24) * rng.choice([1.0, -1.0], 24))
    return {name: (f32(m), f32(q)) for name, (m, q) in cases.items()}


SEARCH_ALL_SCRIPT = """
import sys, numpy as np, tarnu_vec
folder, run = sys.argv[1], sys.argv[2]
cases = np.load(folder + "/cases.npz")
out = {}
for name in sorted({k.rsplit("__", 1)[0] for k in cases.files}):
    matrix, query = cases[name + "__m"], cases[name + "__q"]
    store = tarnu_vec.TarnuVec(folder + "/" + run + "_" + name, num_shards=3, map_size=1 << 30)
    store.store_flat_vectors(matrix, range(len(matrix)))
    # Unfiltered, the kernel reads the pages at their stride, and so it does
    # through a filter whose failing records cost less to score than every
    # record costs to test (every third id of narrow vectors). Otherwise (every
    # 61st id at 130 and 259 dimensions) it reads the passing records one by one.
    store.batch_index_insert([("picked", i) for i in range(0, len(matrix), 3)])
    store.batch_index_insert([("sparse", i) for i in range(0, len(matrix), 61)])
    picked = store.get_ids_from_filter((0, "picked"))
    sparse = store.get_ids_from_filter((0, "sparse"))
    for suffix, hits in (("", store.search_flat(query, k=len(matrix))),
                         ("_picked", store.search_flat(query, picked, k=len(matrix))),
                         ("_sparse", store.search_flat(query, sparse, k=len(matrix)))):
        ids = np.array([i for _, i in hits], dtype=np.int64)
        scores = np.array([s for s, _ in hits], dtype=np.float32)
        out[name + "__ids" + suffix], out[name + "__scores" + suffix] = ids, scores
np.savez(folder + "/" + run + "_out.npz", **out)
"""


@pytest.fixture(scope="module")
def stored_cases(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kernels")
    cases = score_cases()
    arrays = {}
    for name, (matrix, query) in cases.items():
        arrays[name + "__m"], arrays[name + "__q"] = matrix, query
    np.savez(folder / "cases.npz", **arrays)
    return folder, cases


KERNELS = ["default", "scalar", "avx2", "avx512"]


def runnable_kernels():
    return [name for name in KERNELS[1:] if KERNEL_FLAGS[name] <= cpu_flags()]


def start_with_kernel(kernel, script, *args, threads=None):
    """Runs script in a new interpreter with TARNU_VEC_KERNEL set to kernel
    (left unset for "default") and the pool at `threads` if given; returns the
    finished process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("TARNU_VEC_KERNEL", None)
    if kernel != "default":
        env["TARNU_VEC_KERNEL"] = kernel
    if threads is not None:
        env["TARNU_VEC_THREADS"] = str(threads)
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env, capture_output=True, text=True)


def run_with_kernel(kernel, script, *args, threads=None):
    """As start_with_kernel, for a script that must succeed; returns its standard error."""
    done = start_with_kernel(kernel, script, *args, threads=threads)
    assert done.returncode == 0, done.stderr
    return done.stderr


def kernel_reports(stderr):
    return [line for line in stderr.splitlines() if line.startswith("tarnu_vec: TARNU_VEC_KERNEL=")]


def assert_kernel_ran(kernel, stderr):
    """The forced kernel is the one the process scored with, reported once; no report without one."""
    expected = [] if kernel == "default" else [f"tarnu_vec: TARNU_VEC_KERNEL={kernel}: scoring with {kernel}"]
    assert kernel_reports(stderr) == expected


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kernel", KERNELS)
def test_every_kernel_gives_the_sequential_float32_sum(stored_cases, kernel, threads):
    if kernel != "default" and kernel not in runnable_kernels():
        pytest.skip(f"this CPU has no {kernel}")
    folder, cases = stored_cases
    run = f"{kernel}_{threads}"
    assert_kernel_ran(kernel, run_with_kernel(kernel, SEARCH_ALL_SCRIPT, folder, run, threads=threads))
    out = np.load(folder / f"{run}_out.npz")
    for name, (matrix, query) in cases.items():
        for suffix, wanted in (("", range(len(matrix))), ("_picked", range(0, len(matrix), 3)),
                               ("_sparse", range(0, len(matrix), 61))):
            ids, scores = out[name + "__ids" + suffix], out[name + "__scores" + suffix]
            assert sorted(ids) == list(wanted), name + suffix
            expected = sequential_scores(matrix, query)[ids]
            assert (scores.view(np.uint32) == expected.view(np.uint32)).all(), name + suffix
            assert (scores[:-1] >= scores[1:]).all(), name + suffix


ONE_SEARCH_SCRIPT = """
import sys, numpy as np, tarnu_vec
store = tarnu_vec.TarnuVec(sys.argv[1], num_shards=2, map_size=1 << 24)
store.store_flat_vectors(np.eye(3, dtype=np.float32), [0, 1, 2])
assert store.search_flat(np.array([1, 3, 2], dtype=np.float32), k=2) == [(3.0, 1), (2.0, 2)]
assert store.search_flat(np.array([3, 2, 1], dtype=np.float32), k=1) == [(3.0, 0)]
"""


# Unknown names, and the paths this CPU lacks.
REFUSED_KERNELS = ["AVX2", "avx9", "sse", " scalar", "avx512f"] + [k for k in KERNELS[1:] if k not in runnable_kernels()]


@pytest.mark.parametrize("name", REFUSED_KERNELS)
def test_a_kernel_name_that_is_refused_is_reported_once(tmp_path, name):
    stderr = run_with_kernel(name, ONE_SEARCH_SCRIPT, tmp_path / "db")
    assert kernel_reports(stderr) == [
        f"tarnu_vec: TARNU_VEC_KERNEL={name} is not a kernel this CPU runs"
        f" ({', '.join(runnable_kernels())}): scoring with {runnable_kernels()[-1]}"
    ]


def test_an_empty_kernel_variable_is_unset(tmp_path):
    assert kernel_reports(run_with_kernel("", ONE_SEARCH_SCRIPT, tmp_path / "db")) == []


# --- Scores in a thread that flushes subnormals ---------------------------------
#
# A library built with -ffast-math turns on flush-to-zero and
# denormals-are-zero in the thread that loads it. Searches must still give the
# IEEE scores, bit for bit and in their order, on the calling thread (one
# shard, one scoring task) and on the pool (several shards; one shard of many
# scoring tasks), and the caller's mode must survive the search.

FAST_MATH_SEARCH_SCRIPT = """
import ctypes, sys, numpy as np, tarnu_vec
folder, library, run = sys.argv[1:]
cases = np.load(folder + "/cases.npz")
tiny = np.float32(2.0 ** -70)
assert tiny * tiny != 0
ctypes.CDLL(library)
if tiny * tiny != 0:
    sys.exit(17)  # the library left the mode alone: nothing to test
out = {}
for name in ("products", "inputs", "many_pages"):
    matrix, query = cases[name + "__m"], cases[name + "__q"]
    for num_shards in (1, 4):
        store = tarnu_vec.TarnuVec(f"{folder}/{run}/{name}_{num_shards}", num_shards=num_shards, map_size=1 << 26)
        store.store_flat_vectors(matrix, range(len(matrix)))
        hits = store.search_flat(query, k=len(matrix))
        out[f"{name}_{num_shards}__ids"] = np.array([i for _, i in hits], dtype=np.int64)
        out[f"{name}_{num_shards}__scores"] = np.array([s for s, _ in hits], dtype=np.float64)
assert tiny * tiny == 0, "the caller's mode was not given back"
np.savez(f"{folder}/{run}/out.npz", **out)
"""


def subnormal_cases():
    rng = np.random.default_rng(11)
    return {
        # Normal values whose products and sums are subnormal.
        "products": (rng.standard_normal((53, 9)) * 1e-20, rng.standard_normal(9) * 1e-19),
        # Subnormal values, and sums that cancel down into the subnormal range.
        "inputs": (rng.standard_normal((61, 23)) * 1e-39, rng.standard_normal(23)),
        # One shard of many pages: its scoring tasks run on the pool.
        "many_pages": (rng.standard_normal((30_000, 9)) * 1e-20, rng.standard_normal(9) * 1e-19),
    }


@pytest.fixture(scope="module")
def fast_math_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fast_math")
    source = folder / "marker.c"
    source.write_text("int fast_math_marker(void) { return 1; }\n")
    library = folder / "libmarker.so"
    try:
        compiler_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer in gcc
        subprocess.run(
            ["gcc", "-shared", "-fPIC", "-ffast-math", "-O2", str(source), "-o", str(library)],
            check=True, env=compiler_env,
        )
    except (OSError, subprocess.CalledProcessError) as error:
        pytest.skip(f"no C compiler to build a -ffast-math library: {error}")
    cases = {name: (f32(m), f32(q)) for name, (m, q) in subnormal_cases().items()}
    arrays = {}
    for name, (matrix, query) in cases.items():
        arrays[name + "__m"], arrays[name + "__q"] = matrix, query
        assert (np.abs(sequential_scores(matrix, query)) < np.finfo(np.float32).tiny).mean() > 0.9, name
    np.savez(folder / "cases.npz", **arrays)
    return folder, library, cases


@pytest.mark.parametrize("kernel", KERNELS)
def test_scores_do_not_depend_on_the_callers_floating_point_mode(fast_math_library, kernel):
    if kernel != "default" and kernel not in runnable_kernels():
        pytest.skip(f"this CPU has no {kernel}")
    folder, library, cases = fast_math_library
    done = start_with_kernel(kernel, FAST_MATH_SEARCH_SCRIPT, folder, library, kernel)
    if done.returncode == 17:
        pytest.skip("loading a -ffast-math library does not change the mode here")
    assert done.returncode == 0, done.stderr
    assert_kernel_ran(kernel, done.stderr)
    out = np.load(folder / kernel / "out.npz")
    for name, (matrix, query) in cases.items():
        expected = sequential_scores(matrix, query)
        for num_shards in (1, 4):
            ids = out[f"{name}_{num_shards}__ids"]
            scores = out[f"{name}_{num_shards}__scores"].astype(np.float32)  # exact: float32 values
            assert sorted(ids) == list(range(len(matrix))), (name, num_shards)
            assert (scores.view(np.uint32) == expected[ids].view(np.uint32)).all(), (name, num_shards)
            assert (scores[:-1] >= scores[1:]).all(), (name, num_shards)


# --- Ordering, k and the NaN rule ---------------------------------------------


def test_k_best_are_those_of_a_full_sort_up_to_ties(tmp_path):
    rng = np.random.default_rng(3)
    matrix = f32(rng.integers(-2, 3, (3000, 6)))  # many equal scores
    query = f32(rng.integers(-2, 3, 6))
    store = open_store(tmp_path, num_shards=4)
    store.store_flat_vectors(matrix, range(3000))
    reference = sequential_scores(matrix, query)
    ordered = np.sort(reference)[::-1]
    for k in (1, 7, 100, 1499, 1500, 1501, 2999, 3000, 10**6, 2**64 - 1):
        hits = store.search_flat(query, k=k)
        assert len(hits) == min(k, 3000)
        assert [s for s, _ in hits] == list(ordered[: len(hits)])
        assert all(reference[i] == s for s, i in hits)
        assert len({i for _, i in hits}) == len(hits)


@pytest.mark.parametrize("num_shards", [0, 1, 3])
def test_empty_results(tmp_path, num_shards):
    store = open_store(tmp_path, num_shards=num_shards)
    assert store.search_flat(f32([1, 2])) == []
    if num_shards:
        store.store_flat_vectors(f32([[1, 2]]), [1])
        assert store.search_flat(f32([1, 2]), k=0) == []
        assert store.search_flat(f32([1, 2]), None, 5) == store.search_flat(f32([1, 2]), filter_obj=None, k=5)


@pytest.mark.parametrize(
    "rows, k, faults",
    [
        ([[np.nan]], 1, False),
        ([[np.nan]], 0, False),
        ([[np.nan], [1.0]], 0, True),
        ([[np.nan], [1.0]], 1, True),
        ([[1.0], [np.nan]], 5, True),
        ([[np.inf, -np.inf]], 3, False),  # inf - inf: one NaN hit alone
    ],
)
def test_nan_scores_fault_once_two_hits_exist(tmp_path, rows, k, faults):
    store = open_store(tmp_path)
    matrix = f32(rows)
    store.store_flat_vectors(matrix, range(len(matrix)))
    query = np.ones(matrix.shape[1], dtype=np.float32)
    if faults:
        assert "missing" in str(raises_fault(lambda: store.search_flat(query, k=k)))
    else:
        hits = store.search_flat(query, k=k)
        assert len(hits) == min(k, 1)
        assert all(np.isnan(s) and i == 0 for s, i in hits)


def test_nan_far_below_the_k_best_still_faults(tmp_path):
    matrix = np.ones((5000, 4), dtype=np.float32)
    matrix[4321, 2] = np.nan
    store = open_store(tmp_path, num_shards=3)
    store.store_flat_vectors(matrix, range(5000))
    raises_fault(lambda: store.search_flat(np.ones(4, dtype=np.float32), k=1))
    store.delete_flat_vectors([4321], 4)
    assert len(store.search_flat(np.ones(4, dtype=np.float32), k=3)) == 3  # usable again


def test_scores_are_exact_float32_values(tmp_path):
    store = open_store(tmp_path)
    store.store_flat_vectors(f32([[0.1, 0.2, 0.3]]), [9])
    [(score, identifier)] = store.search_flat(f32([0.7, 0.5, 0.3]))
    assert identifier == 9 and type(score) is float
    assert score == float(sequential_scores(f32([[0.1, 0.2, 0.3]]), f32([0.7, 0.5, 0.3]))[0])


# --- What is read --------------------------------------------------------------


def test_deleted_records_never_come_back_and_repeats_do(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(f32([[1, 0], [2, 0], [3, 0], [4, 0]]), [1, 2, 2, 3])
    store.delete_flat_vectors([3], 2)
    assert store.search_flat(f32([1, 0])) == [(3.0, 2), (2.0, 2), (1.0, 1)]


def test_keys_of_other_shapes_are_not_read_as_pages(tmp_path):
    write_items(
        tmp_path,
        0,
        [
            (page_key(0), record_bytes(1, [1.0, 1.0])),
            (record_key(112), b"p" * 16),  # would read as a record of id 0x7070...
            (b"pq|" + record_key(5), b""),
            (page_key(9), record_bytes(2, [2.0, 2.0])),
            (b"z", b"x" * 16),
        ],
    )
    store = open_store(tmp_path)
    store.store_data(["object"], [112])
    assert store.search_flat(f32([1, 1])) == [(4.0, 2), (2.0, 1)]


def test_dimension_zero(tmp_path):
    store = open_store(tmp_path)
    store.store_flat_vectors(np.zeros((3, 0), dtype=np.float32), [4, 5, 6])
    hits = store.search_flat(np.zeros(0, dtype=np.float32))
    assert sorted(i for _, i in hits) == [4, 5, 6]
    assert all(s == 0.0 and np.signbit(s) for s, _ in hits)


def test_query_of_another_dimension_is_refused(tmp_path):
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(f32([[1, 2, 3, 4]]), [1])  # 24-byte page, not a multiple of 20
    with pytest.raises(ValueError, match="do not match the dimension"):
        store.search_flat(f32([1, 2, 3]))


# --- Arguments -----------------------------------------------------------------


@pytest.mark.parametrize(
    "query, message",
    [
        ([1.0, 2.0], "argument 'query_vector': 'list' object cannot be converted"),
        (np.zeros((1, 2), dtype=np.float32), "argument 'query_vector': dimensionality mismatch:\n from=2, to=1"),
        (np.zeros(2, dtype=np.float64), "argument 'query_vector': type mismatch:\n from=float64, to=float32"),
        (np.zeros(4, dtype=np.float32)[::2], "The given array is not contiguous"),
        (np.zeros(4, dtype=np.float32)[::-1], "The given array is not contiguous"),
    ],
)
def test_query_checks(tmp_path, query, message):
    store = open_store(tmp_path)
    with pytest.raises(TypeError) as caught:
        store.search_flat(query)
    assert str(caught.value).startswith(message)


def test_argument_errors_come_in_parameter_order(tmp_path):
    store = open_store(tmp_path)
    strided = np.zeros(4, dtype=np.float32)[::2]
    with pytest.raises(TypeError, match="^argument 'filter_obj': 'int' object cannot be converted to 'TarnuIterator'"):
        store.search_flat(strided, 5, None)
    with pytest.raises(TypeError, match="^argument 'k': "):
        store.search_flat(strided, None, None)
    with pytest.raises(OverflowError):
        store.search_flat(strided, k=-1)
    assert store.search_flat(np.zeros(8, dtype=np.float32)[2:3][::-1]) == []  # one element is contiguous


def test_query_views_that_are_contiguous_are_read_in_place(tmp_path):
    store = open_store(tmp_path)
    store.store_flat_vectors(f32([[1, 10, 100]]), [1])
    base = f32([0, 1, 2, 3, 0])
    unaligned = np.frombuffer(b"\0" + f32([1, 2, 3]).tobytes(), dtype=np.float32, offset=1)
    assert store.search_flat(base[1:4]) == [(321.0, 1)]
    assert store.search_flat(unaligned) == [(321.0, 1)]


def test_many_pages_per_shard_scored_in_parallel_agree_with_the_reference(tmp_path):
    rng = np.random.default_rng(11)
    matrix = rng.standard_normal((4000, 600)).astype(np.float32)
    query = rng.standard_normal(600).astype(np.float32)
    store = open_store(tmp_path, num_shards=2)
    store.store_flat_vectors(matrix, range(4000))
    reference = sequential_scores(matrix, query)
    hits = store.search_flat(query, k=4000)
    assert sorted(i for _, i in hits) == list(range(4000))
    assert all(reference[i] == s for s, i in hits)
    best = store.search_flat(query, k=25)
    assert [s for s, _ in best] == sorted(reference, reverse=True)[:25]


def test_a_shard_of_more_pages_than_one_round_holds(tmp_path):
    count = 4100 * 256 + 17  # beyond the pages a shard's walk gathers before scoring
    store = open_store(tmp_path)
    store.store_flat_vectors(np.zeros((count, 0), dtype=np.float32), np.arange(count).tolist())
    store.delete_flat_vectors([5, count - 1], 0)
    hits = store.search_flat(np.zeros(0, dtype=np.float32), k=count)
    assert len(hits) == count - 2
    ids = np.array([i for _, i in hits])
    assert np.array_equal(np.sort(ids), np.setdiff1d(np.arange(count), [5, count - 1]))
