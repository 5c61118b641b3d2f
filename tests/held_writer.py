"""Another process that holds the write transaction of one shard until let go."""

import subprocess
import sys

# Begins the write transaction, says so, and aborts it at the next line of input.
HOLD_THE_WRITER = """
import sys, lmdb
env = lmdb.open(sys.argv[1], max_dbs=1, map_size=int(sys.argv[2]))
txn = env.begin(write=True)
print("holding", flush=True)
sys.stdin.readline()
txn.abort()
env.close()
"""


class HeldWriter:
    """While open, every writer of the shard in any other process waits."""

    def __init__(self, shard_path, map_size):
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLD_THE_WRITER, str(shard_path), str(map_size)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.held = self.process.stdout.readline() == "holding\n"
        assert self.held, "the writer was not taken"

    def release(self):
        if self.held:
            self.held = False
            self.process.communicate("\n", timeout=60)
            assert self.process.returncode == 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
