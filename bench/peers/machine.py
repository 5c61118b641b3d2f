"""What the benchmarks ran on: processor, cores, memory, library versions."""

import datetime
import os
import platform
import sqlite3
import subprocess
import sys

import numpy


def worker_count():
    """The thread count every system is given: TARNU_VEC_THREADS if set, else all cores."""
    configured = os.environ.get("TARNU_VEC_THREADS")
    if configured and configured.strip().isdigit() and int(configured) > 0:
        return int(configured)
    return os.cpu_count() or 1


def _cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _memory_total():
    try:
        with open("/proc/meminfo", encoding="utf-8") as meminfo:
            for line in meminfo:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) / 2**20:.1f} GiB"
    except OSError:
        pass
    return "unknown"


def _command_output(arguments):
    try:
        return subprocess.run(arguments, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def _optional_version(module_name, read_version):
    try:
        module = __import__(module_name)
    except ImportError:
        return "not installed"
    return read_version(module)


def _blas_description():
    try:
        import threadpoolctl
    except ImportError:
        return "unknown (threadpoolctl not installed)"
    numpy_blas = [
        pool for pool in threadpoolctl.threadpool_info()
        if pool.get("user_api") == "blas" and "numpy" in pool.get("filepath", "")
    ]
    if not numpy_blas:
        return "unknown"
    pool = numpy_blas[0]
    return f"{pool.get('internal_api')} {pool.get('version')} ({pool.get('architecture')} kernels)"


def describe_machine():
    """(name, value) rows for the machine table of the report."""
    threads = os.environ.get("TARNU_VEC_THREADS")
    commit = _command_output(["git", "rev-parse", "--short", "HEAD"])
    # The run's own outputs do not count as changes to what was measured.
    dirty = _command_output(["git", "status", "--porcelain", "--untracked-files=no", "--", ".",
                             ":!bench/RESULTS.md", ":!bench/search_time.png"])
    liblmdb = _command_output(["dpkg-query", "-W", "-f=${Version}", "liblmdb-dev"])
    return [
        ("date", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
        ("tarnu_vec commit", (commit or "unknown") + (" (with local changes)" if dirty else "")),
        ("CPU", _cpu_model()),
        ("logical cores (os.cpu_count)", os.cpu_count()),
        ("TARNU_VEC_THREADS", threads if threads else "not set"),
        ("threads given to every system", worker_count()),
        ("memory", _memory_total()),
        ("OS", platform.platform()),
        ("Python", sys.version.split()[0]),
        ("NumPy", numpy.__version__),
        ("NumPy BLAS", _blas_description()),
        ("FAISS (faiss-cpu)", _optional_version("faiss", lambda m: m.__version__)),
        ("lmdb package", _optional_version(
            "lmdb", lambda m: f"{m.__version__} (LMDB {'.'.join(map(str, m.version()))})")),
        ("liblmdb-dev (tarnu_vec's LMDB)", liblmdb or "unknown"),
        ("sqlite3", sqlite3.sqlite_version),
        ("matplotlib", _optional_version("matplotlib", lambda m: m.__version__)),
    ]


def limit_peer_threads(threads):
    """Gives NumPy's BLAS the same thread count as tarnu_vec and FAISS.

    Returns the threadpoolctl limiter (keep it alive), or None without threadpoolctl.
    """
    try:
        import threadpoolctl
    except ImportError:
        return None
    return threadpoolctl.threadpool_limits(limits=threads)
