"""Taking every reader slot of a shard from another process."""

import subprocess
import sys


class ReaderTableFiller:
    """Another process that holds every reader slot of one shard until closed."""

    SCRIPT = (
        "import lmdb, sys\n"
        "env = lmdb.open(sys.argv[1], max_readers=2048)\n"
        "txns = []\n"
        "try:\n"
        "    while True:\n"
        "        txns.append(env.begin())\n"
        "except lmdb.ReadersFullError:\n"
        "    pass\n"
        "print(len(txns), flush=True)\n"
        "sys.stdin.read()\n"
    )

    def __init__(self, path):
        self.process = subprocess.Popen(
            [sys.executable, "-c", self.SCRIPT, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        assert self.process.stdout.readline().strip() == "2048"

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=60) == 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
