"""A writer killed with SIGKILL at random moments: after every kill the store
opens, every call that had returned is there, and each shard holds all or
nothing of the call that was cut off (a compaction cut off loses no live record)."""

import gc
import os
import random
import signal
import struct
import time

import pytest

import tarnu_vec
from child_process import start_python
from crash_plan import (
    DIM,
    ID_POOL,
    NUM_SHARDS,
    call_entries,
    call_ids,
    call_kind,
    call_object,
    shard_for_id,
    shard_for_term,
)
from shard_files import ShardContents
from store_model import TOMBSTONE_ID, index_key

WRITER = "from crash_plan import writer_main; writer_main()"
FIRST_ACK_TIMEOUT_SECONDS = 120


class ShardedModel:
    """What each shard must hold: (objects, vector records by (id, call), index keys)."""

    def __init__(self):
        self.shards = [({}, {}, set()) for _ in range(NUM_SHARDS)]

    def apply(self, n, shard):
        """Applies the part of call n that belongs to one shard."""
        objects, vectors, index_keys = self.shards[shard]
        kind, ids = call_kind(n), call_ids(n)
        mine = [i for i in ids if shard_for_id(i) == shard]
        if kind == "store":
            objects.update((i, call_object(n, i)) for i in mine)
        elif kind == "delete":
            for i in mine:
                objects.pop(i, None)
        elif kind == "vectors":
            for i in mine:
                vectors[(i, n)] = vectors.get((i, n), 0) + 1
        elif kind == "vector_delete":
            gone = set(mine)
            for key in [key for key in vectors if key[0] in gone]:
                del vectors[key]
        elif kind == "index":
            index_keys.update(index_key(t, i) for t, i in call_entries(n) if shard_for_term(t) == shard)
        elif kind == "index_delete":
            index_keys.difference_update(index_key(t, i) for t, i in call_entries(n) if shard_for_term(t) == shard)
        # a compaction changes no live record

    def shard_view(self, shard):
        return self.shards[shard]

    def with_call_on_shard(self, n, shard):
        """A model in which call n also reached `shard`."""
        twin = ShardedModel()
        twin.shards = list(self.shards)
        objects, vectors, index_keys = self.shards[shard]
        twin.shards[shard] = (dict(objects), dict(vectors), set(index_keys))
        twin.apply(n, shard)
        return twin


def actual_shard_views(store_path):
    store = tarnu_vec.TarnuVec(store_path, NUM_SHARDS, 1 << 30)
    pool = list(range(-ID_POOL, ID_POOL))
    objects = {i: o for i, o in zip(pool, store.get_data(pool)) if o is not None}
    del store
    gc.collect()
    contents = ShardContents(store_path, NUM_SHARDS)
    assert set(contents.records) == set(objects)
    views = []
    for shard in range(NUM_SHARDS):
        vectors = {}
        for page_shard, _, value in contents.pages:
            if page_shard != shard:
                continue
            record_len = 8 + 4 * DIM
            assert len(value) % record_len == 0
            for offset in range(0, len(value), record_len):
                ident = struct.unpack_from("<q", value, offset)[0]
                if ident == TOMBSTONE_ID:
                    continue  # deleted, not yet compacted away
                values = struct.unpack_from(f"<{DIM}f", value, offset + 8)
                assert len(set(values)) == 1, "a record mixes two calls"
                key = (ident, int(values[0]))
                vectors[key] = vectors.get(key, 0) + 1
        keys = {k for k in contents.index_keys if shard_for_term(k[:-9].decode()) == shard}
        views.append(({i: o for i, o in objects.items() if shard_for_id(i) == shard}, vectors, keys))
    return views


def acknowledged(ack_path):
    if not os.path.exists(ack_path):
        return []
    with open(ack_path) as acks:
        return [int(line) for line in acks.read().split("\n") if line.strip()]


def kill_writer_once(store_path, ack_path, start, rng):
    writer = start_python(WRITER, store_path, ack_path, start, stderr=-1)
    try:
        if rng.random() < 0.1:
            time.sleep(rng.uniform(0, 0.3))  # now and then during start-up
        else:
            waited = 0.0
            while not acknowledged(ack_path) and writer.poll() is None and waited < FIRST_ACK_TIMEOUT_SECONDS:
                time.sleep(0.005)
                waited += 0.005
            assert writer.poll() is None, writer.stderr.read().decode()
            time.sleep(rng.uniform(0, 0.15))
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(60)
        writer.stderr.close()
    assert writer.returncode == -signal.SIGKILL
    return acknowledged(ack_path)


def run_kill_rounds(tmp_path, rounds, seed):
    store_path = str(tmp_path / "db")
    tarnu_vec.TarnuVec(store_path, NUM_SHARDS, 1 << 30)
    rng = random.Random(seed)
    model = ShardedModel()
    next_call = 0
    cut_calls = {"none": 0, "some shards": 0, "all shards": 0}
    for round_number in range(rounds):
        acks = kill_writer_once(store_path, str(tmp_path / f"acks_{round_number}"), next_call, rng)
        assert acks == list(range(next_call, next_call + len(acks)))
        for n in acks:
            for shard in range(NUM_SHARDS):
                model.apply(n, shard)
        cut = next_call + len(acks)  # the call that may have been under way
        applied = 0
        for shard, actual in enumerate(actual_shard_views(store_path)):
            if actual == model.shard_view(shard):
                continue
            with_cut = model.with_call_on_shard(cut, shard)
            assert actual == with_cut.shard_view(shard), f"round {round_number}: shard {shard} after call {cut}"
            model = with_cut
            applied += 1
        cut_calls["none" if applied == 0 else "all shards" if applied == NUM_SHARDS else "some shards"] += 1
        next_call = cut + 1
    return next_call, cut_calls


@pytest.mark.parametrize(
    "rounds", [pytest.param(12, id="12-rounds"), pytest.param(120, id="120-rounds", marks=pytest.mark.slow)]
)
def test_killed_writer_loses_no_returned_call_and_leaves_no_half_call(tmp_path, rounds):
    calls, cut_calls = run_kill_rounds(tmp_path, rounds, seed=rounds)
    print(f"\n{rounds} kill rounds survived, {calls} calls; cut calls found in {cut_calls}")
