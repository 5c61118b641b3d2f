"""Small C libraries that the tests preload into a child process (LD_PRELOAD)."""

import os
import subprocess


def build_preload_library(directory, name, source):
    """Compiles `source` into `directory`/`name`.so and returns its path. The
    compiler runs without the sanitizer runtime that a sanitizer run preloads."""
    source_path = directory / f"{name}.c"
    source_path.write_text(source)
    library = directory / f"{name}.so"
    compiler_env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source_path), "-ldl"],
                   check=True, env=compiler_env)
    return str(library)
