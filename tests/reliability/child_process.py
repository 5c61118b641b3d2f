"""Starting fresh Python processes that import the same tarnu_vec as this one."""

import os
import subprocess
import sys
import textwrap

import tarnu_vec

MODULE_DIR = os.path.dirname(os.path.abspath(tarnu_vec.__file__))
HERE = os.path.dirname(os.path.abspath(__file__))


def python_env():
    """This process's environment, with the module's and these helpers' directories first on the path."""
    paths = [MODULE_DIR, HERE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def python_command(code, *args):
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


def run_python(code, *args, timeout=120):
    """Runs `code` in a new interpreter; returns the finished process (stdout, stderr as text)."""
    return subprocess.run(
        python_command(code, *args), env=python_env(), capture_output=True, text=True, timeout=timeout
    )


def start_python(code, *args, **popen_args):
    return subprocess.Popen(python_command(code, *args), env=python_env(), **popen_args)
