"""Shared pieces of the index tests: an independent model of term routing and
readers of the shard files through the lmdb package."""

import contextlib
import hashlib

import lmdb
import pytest


def model_shard_for_term(term: str, num_shards: int) -> int:
    digest = hashlib.md5(term.encode("utf-8")).digest()
    return int.from_bytes(digest, "big") % num_shards


def index_key(term: str, identifier: int) -> bytes:
    return term.encode("utf-8") + b"|" + identifier.to_bytes(8, "little", signed=True)


def shard_keys(base, num_shards):
    """Every key of every shard, as {shard: [(key, value), ...]} in key order."""
    result = {}
    for shard in range(num_shards):
        env = lmdb.open(f"{base}/shard_{shard}", readonly=True, lock=False, max_dbs=1, subdir=True)
        try:
            with env.begin() as txn:
                result[shard] = [(bytes(k), bytes(v)) for k, v in txn.cursor()]
        finally:
            env.close()
    return result


def write_raw_keys(path, keys):
    """Writes keys with empty values straight into one shard's environment."""
    env = lmdb.open(str(path), max_dbs=1, map_size=1 << 24)
    try:
        with env.begin(write=True) as txn:
            for key in keys:
                txn.put(key, b"")
    finally:
        env.close()


def is_fault(error: BaseException) -> bool:
    return type(error).__name__ == "InternalFault" and not isinstance(error, Exception)


@contextlib.contextmanager
def raises_fault(message_part=""):
    with pytest.raises(BaseException) as caught:
        yield caught
    assert is_fault(caught.value), repr(caught.value)
    assert message_part in str(caught.value)


def as_membership(store, tree, universe_term="u"):
    """The identifiers of the universe term that the tree's result admits: a
    negated result is made visible by intersecting it with a plain one."""
    return set(store.get_ids_from_filter((2, [(0, universe_term), tree])).to_list())
