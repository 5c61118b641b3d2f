"""The example programs run and pass mypy --strict against the installed stub, which refuses what the module refuses."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import tarnu_vec

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))

# Arrays of known shapes, made apart from the calls: mypy infers an array made
# inside a call from the parameter's type, shape included.
ARRAYS = '''\
QUERY = np.ones(2, dtype=np.float32)
ROWS = np.ones((1, 2), dtype=np.float32)
FLOATS = np.ones(2)
'''

# Each call is refused by the module at run time, with this exception, and by
# mypy --strict against the stub. `store`, `np`, `pathlib` and ARRAYS are in scope.
REFUSED_CALLS = [
    ("tarnu_vec.TarnuVec(b'path')", TypeError),
    ("tarnu_vec.TarnuVec(pathlib.Path('path'))", TypeError),
    ("store.get_ids_from_filter((0, 5))", TypeError),
    ("store.get_ids_from_filter((2, ((0, 'a'),)))", TypeError),
    ("store.get_ids_from_filter((2, ((0, 'a'), (0, 'b'))))", TypeError),
    ("store.get_ids_from_filter((2, (0, 'a')))", TypeError),
    ("store.get_ids_from_filter((2, [(0, 5)]))", TypeError),
    ("store.get_ids_from_filter((3, [(4, [(0, 'a')])]))", TypeError),
    ("store.get_ids_from_filter((4, [(0, 'a')]))", TypeError),
    ("store.get_ids_from_filter((0, [(0, 'a')]))", TypeError),
    ("store.get_ids_from_filter([0, 'a'])", TypeError),
    ("store.get_ids_from_filter((5, 'a'))", ValueError),
    ("store.get_ids_from_filter((1, 'a'))", IndexError),
    ("store.get_data({1, 2})", TypeError),
    ("store.get_data(i for i in [1, 2])", TypeError),
    ("store.get_data('12')", TypeError),
    ("store.get_data([1.0])", TypeError),
    ("store.delete_data(FLOATS)", TypeError),
    ("store.search_flat(QUERY, k=2.0)", TypeError),
    ("store.search_flat(FLOATS)", TypeError),
    ("store.search_flat(ROWS)", TypeError),
    ("store.search_flat(QUERY, filter_obj=[1])", TypeError),
    ("store.store_flat_vectors(QUERY, [1])", TypeError),
    ("store.store_flat_vectors(ROWS, FLOATS)", TypeError),
    ("store.store_flat_vectors([[1.0, 2.0]], [1])", TypeError),
    ("store.batch_index_insert([['a', 1]])", TypeError),
    ("store.batch_index_insert([('a', 1, 2)])", ValueError),
    ("store.batch_index_insert([(1, 'a')])", TypeError),
    ("store.compact_vectors('4')", TypeError),
]


def run_mypy(path, cwd):
    # From a directory without the sources, so that the installed stub is the one read.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", str(path)],
        capture_output=True,
        text=True,
        cwd=cwd,
    )


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_examples_pass_mypy_strict_against_the_installed_stub(example, tmp_path):
    pytest.importorskip("mypy")
    result = run_mypy(example, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_typing_page_examples_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    page = (ROOT / "docs" / "typing.md").read_text()
    program = tmp_path / "typing_examples.py"
    program.write_text("\n".join(re.findall(r"```python\n(.*?)```", page, flags=re.DOTALL)))
    result = run_mypy(program, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("call, error", REFUSED_CALLS, ids=[call for call, _ in REFUSED_CALLS])
def test_the_module_refuses_each_call_the_stub_refuses(call, error, tmp_path):
    scope = {"store": tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=2), "np": np, "pathlib": pathlib,
             "tarnu_vec": tarnu_vec}
    exec(ARRAYS, scope)
    with pytest.raises(error):
        eval(call, scope)


def test_mypy_refuses_every_call_the_module_refuses(tmp_path):
    pytest.importorskip("mypy")
    lines = ["import pathlib", "import numpy as np", "import tarnu_vec", *ARRAYS.splitlines()]
    line_of_call = {}
    for number, (call, _) in enumerate(REFUSED_CALLS):
        # A function each, so that no refusal hides another as unreachable code.
        lines.append(f"def call_{number}(store: tarnu_vec.TarnuVec) -> None:")
        line_of_call[len(lines) + 1] = call
        lines.append(f"    {call}")
    wrong = tmp_path / "wrong.py"
    wrong.write_text("\n".join(lines) + "\n")
    result = run_mypy(wrong, tmp_path)
    flagged = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert result.returncode == 1, result.stdout + result.stderr
    assert sorted(call for line, call in line_of_call.items() if line not in flagged) == [], result.stdout
    assert flagged <= set(line_of_call), result.stdout


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_examples_run(example):
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


# Names that only type checkers see: the module has no such attributes.
STUB_ONLY_ALIASES = ["FilterTree", "TermNode", "RangeNode", "AndOrNode", "NotNode", "Identifiers", "IndexEntry",
                     "QueryVector", "VectorRows"]


def test_stubtest_finds_the_stub_and_the_module_alike(tmp_path):
    pytest.importorskip("mypy")
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(f"tarnu_vec.{name}\n" for name in STUB_ONLY_ALIASES))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnu_vec", "--allowlist", str(allowlist)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
