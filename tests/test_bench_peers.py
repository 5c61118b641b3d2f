"""The peer benchmark still runs against this build, and its peers agree with the store.

Only the script's health and the agreement of results are checked here; its times
are figures for bench/RESULTS.md, never assertions.
"""

import subprocess
import sys
from pathlib import Path

import pytest

import tarnu_vec

pytest.importorskip("lmdb")

ROOT = Path(__file__).resolve().parent.parent


def quick_run(tmp_path, sections):
    """The RESULTS.md of a quick run of the sections."""
    output = tmp_path / "out"
    subprocess.run(
        [sys.executable, "-m", "bench.peers", "--quick", "--sections", sections,
         "--output-dir", str(output), "--work-dir", str(tmp_path / "work")],
        cwd=ROOT, check=True, capture_output=True, text=True)
    return (output / "RESULTS.md").read_text(encoding="utf-8")


def test_quick_run_of_records_single_objects_and_filters_writes_agreeing_results(tmp_path):
    results = quick_run(tmp_path, "records,single,filters,filter_cost")
    assert "## Machine" in results
    assert results.count("Every system returned the stored records") == 2  # many per call, and one
    assert "Results differ" not in results
    if hasattr(tarnu_vec.TarnuVec, "get_ids_from_filter"):
        assert "both systems returned the same set of ids" in results
        assert "The top 10 identifiers equal NumPy's (ranked by its own scores) in 20 of 20" in results
    else:
        assert "**Skipped:**" in results


def test_quick_run_of_the_memory_section_measures_both_ways_of_storing(tmp_path):
    results = quick_run(tmp_path, "memory")
    assert "## Memory of one big store_flat_vectors call" in results
    if "**Skipped:**" not in results:
        rows = [line for line in results.splitlines() if line.startswith("| 40,000 x 128 ")]
        assert [row.split(" | ")[2] for row in rows] == ["one call", "10,000 rows"]
