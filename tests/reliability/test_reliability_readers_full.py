"""Every reader slot of one shard taken by another process: which calls raise
the fault exception, which raise OSError, and which need no slot at all."""

import subprocess
import sys

import numpy as np
import pytest

import tarnu_vec
from index_helpers import model_shard_for_term
from reader_table import ReaderTableFiller

NUM_SHARDS = 2
FULL_SHARD = 0
READERS_FULL = "LMDB: MDB_READERS_FULL: Environment maxreaders limit reached"
FAULT = "fault"


def term_of_shard(shard):
    return next(t for t in (f"t{n}" for n in range(100)) if model_shard_for_term(t, NUM_SHARDS) == shard)


FULL_TERM, FREE_TERM = term_of_shard(FULL_SHARD), term_of_shard(1 - FULL_SHARD)
ONE = np.ones((1, 4), dtype=np.float32)

# (call, what it gives while shard 0's reader table is full): the fault
# exception's message, OSError's, or the call's own result.
CALLS = {
    "get_data": (lambda s: s.get_data([0, 1]), (FAULT, "a result held an error where none was expected: ReadersFull")),
    "get_data of the other shard": (lambda s: s.get_data([1]), ["one"]),
    "get_data_count": (lambda s: s.get_data_count(), 6),  # two records, two pages, two entries
    "store_data": (lambda s: s.store_data(["two"], [2]), None),
    "delete_data": (lambda s: s.delete_data([2]), None),
    "batch_index_insert": (lambda s: s.batch_index_insert([(FULL_TERM, 2)]), None),
    "batch_index_delete": (lambda s: s.batch_index_delete([(FULL_TERM, 2)]), None),
    "store_flat_vectors": (lambda s: s.store_flat_vectors(ONE, [2]), (OSError, READERS_FULL)),
    "store_flat_vectors to the other shard": (lambda s: s.store_flat_vectors(ONE, [3]), (OSError, READERS_FULL)),
    "search_flat": (lambda s: s.search_flat(np.ones(4, dtype=np.float32)), (OSError, READERS_FULL)),
    "delete_flat_vectors": (lambda s: s.delete_flat_vectors([3], 4),
                            (FAULT, "a result held an error where none was expected: ReadersFull")),
    "compact_vectors": (lambda s: s.compact_vectors(4),
                        (FAULT, "a result held an error where none was expected: ReadersFull")),
    "a Term of the full shard": (lambda s: s.get_ids_from_filter((0, FULL_TERM)).to_list(), (FAULT, "RO txn: ReadersFull")),
    "a Term of the other shard": (lambda s: s.get_ids_from_filter((0, FREE_TERM)).to_list(), [1]),
    "a Range": (lambda s: s.get_ids_from_filter((1, "t", "u")).to_list(), (FAULT, "RO txn: ReadersFull")),
}


@pytest.fixture
def full_store(tmp_path):
    """A store of two shards whose shard 0 has every reader slot taken."""
    base = str(tmp_path / "db")
    store = tarnu_vec.TarnuVec(base, NUM_SHARDS, 1 << 24)
    store.store_data(["zero", "one"], [0, 1])
    store.store_flat_vectors(np.ones((2, 4), dtype=np.float32), [0, 1])
    store.batch_index_insert([(FULL_TERM, 0), (FREE_TERM, 1)])
    with ReaderTableFiller(f"{base}/shard_{FULL_SHARD}"):
        yield store, base
    # Once the slots are given back, everything reads again.
    assert store.get_data([0, 1]) == ["zero", "one"]


@pytest.mark.parametrize("name", CALLS)
def test_what_each_call_gives_while_a_shards_reader_table_is_full(full_store, name):
    store, _ = full_store
    call, expected = CALLS[name]
    if isinstance(expected, tuple):
        kind, message = expected
        with pytest.raises(BaseException) as raised:
            call(store)
        if kind is FAULT:
            assert type(raised.value).__name__ == "InternalFault" and not isinstance(raised.value, Exception)
        else:
            assert type(raised.value) is kind
        assert str(raised.value) == message
    else:
        assert call(store) == expected


def test_a_store_cannot_be_opened_in_another_process_while_a_shards_reader_table_is_full(full_store):
    _, base = full_store
    result = subprocess.run(
        [sys.executable, "-c",
         "import sys, tarnu_vec\n"
         "try:\n"
         "    tarnu_vec.TarnuVec(sys.argv[1], 2, 1 << 24)\n"
         "except OSError as error:\n"
         "    print(error)\n", base],
        capture_output=True, text=True, timeout=120,
    )
    assert result.stdout.strip() == READERS_FULL, result.stderr
