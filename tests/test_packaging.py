"""The installed artefacts: the wheel is one abi3 wheel with the stub, and the sdist holds the sources."""

import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(os.environ.get("TARNU_VEC_SKIP_WHEEL") == "1", reason="wheel build disabled")
def test_wheel_is_one_abi3_wheel_that_installs_and_imports(tmp_path):
    wheel_dir = tmp_path / "wheels"
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-q", "-w", str(wheel_dir), str(ROOT)],
        check=True,
    )
    wheels = list(wheel_dir.glob("*.whl"))
    assert len(wheels) == 1 and "-cp311-abi3-" in wheels[0].name
    with zipfile.ZipFile(wheels[0]) as archive:
        names = archive.namelist()
    assert any(name.startswith("tarnu_vec.abi3") and name.endswith(".so") for name in names)
    assert "tarnu_vec-stubs/__init__.pyi" in names

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", str(wheels[0])], check=True)
    probe = "import tarnu_vec; print(tarnu_vec.__all__)"
    result = subprocess.run([str(python), "-c", probe], capture_output=True, text=True, cwd=tmp_path, check=True)
    assert result.stdout.strip() == "['TarnuVec', 'TarnuIterator']"
    # Beside the C and C++ runtimes, the module needs LMDB alone.
    (module,) = venv.glob("lib/python*/site-packages/tarnu_vec.abi3*.so")
    dynamic = subprocess.run(["readelf", "--dynamic", str(module)], capture_output=True, text=True, check=True).stdout
    needed = {name.split(".so")[0] for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)}
    assert "liblmdb" in needed and needed <= {"liblmdb", "libstdc++", "libm", "libgcc_s", "libc"}, needed


def test_sdist_holds_the_sources_and_build_files_only(tmp_path):
    from scikit_build_core.build import build_sdist

    previous = os.getcwd()
    os.chdir(ROOT)
    try:
        name = build_sdist(str(tmp_path))
    finally:
        os.chdir(previous)
    import tarfile

    with tarfile.open(tmp_path / name) as archive:
        members = [member.split("/", 1)[1] for member in archive.getnames() if "/" in member]
    top_level = {member.split("/", 1)[0] for member in members}
    assert top_level == {"CMakeLists.txt", "README.md", "pyproject.toml", "PKG-INFO", "src"}
    assert "src/lib/module.cpp" in members and "src/tarnu_vec.pyi" in members
