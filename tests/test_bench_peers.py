"""The peer benchmark still runs against this build, and its peers agree with the store.

Only the script's health and the agreement of results are checked here; its times
are figures for bench/RESULTS.md, never assertions.
"""

import os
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


def markdown_table(text, first_header):
    """The rows (lists of cells) of the table whose header begins with first_header."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_header} |"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def test_quick_run_of_the_width_sweep_gives_every_width_on_one_thread_and_all_cores(tmp_path):
    results = quick_run(tmp_path, "widths")
    section = results.split("## search_flat against NumPy across widths", 1)[1].split("\n## ", 1)[0]
    rows = markdown_table(section, "dimensions | threads")
    cores = os.cpu_count() or 1
    assert [(int(row[0]), int(row[1])) for row in rows] == [
        (dim, threads) for dim in (64, 768) for threads in sorted({1, min(8, cores)})]
    assert all(row[8] == "yes" for row in rows)  # the same top k as NumPy
    # Every one-thread row has its read beside it, when g++ could build the reader.
    assert all(row[6] for row in rows if row[1] == "1") or "could not be built" in section
    # The kernel sweep: every kernel the CPU runs, the scalar loop among them,
    # with the scalar loop's scores; the pick is one of them.
    kernels = markdown_table(section, "dimensions | plain read")
    header = section.split("| dimensions | plain read | ", 1)[1].split("\n", 1)[0].strip(" |").split(" | ")
    names = header[:-2]
    assert names[0] == "scalar" and header[-2:] == ["picked", "fastest"]
    assert [int(row[0]) for row in kernels] == [64, 768]
    assert all(float(cell) > 0 for row in kernels for cell in row[1:-2])  # no "scores differ" beside a rate
    assert all(row[-2] in names and row[-1] in names for row in kernels)
