"""One object per call: get_data, store_data and delete_data of a single identifier,
on many shards and on one, against the `lmdb` package with pickle and against sqlite3.

Such a call has work on one shard only; what it costs beyond the one LMDB
transaction is the call's own overhead, which this section makes visible.
"""

import pickle
import random
import sqlite3
import statistics
import time

from .records import make_records, record_key
from .section import PeerBench
from .stores import MAP_SIZE, fresh_directory, open_store
from .timing import PLAN, format_ratio

FULL_COUNT = 10_000
QUICK_COUNT = 1_000
# Calls per system and operation, over all rounds; a write commits to disk, a read does not.
READ_CALLS = {False: 20_000, True: 400}
WRITE_CALLS = {False: 1_000, True: 40}
CALLS_PER_BLOCK = 20  # the systems take turns block by block, so load changes touch them alike


class TarnuObjects:
    def __init__(self, path, num_shards):
        self.store = open_store(path, num_shards)

    def store_all(self, records, ids):
        self.store.store_data(records, ids)

    def get(self, identifier):
        return self.store.get_data([identifier])[0]

    def put(self, record, identifier):
        self.store.store_data([record], [identifier])

    def delete(self, identifier):
        self.store.delete_data([identifier])

    # The other calls whose items are routed to shards, one item each.
    def store_all_vectors(self, rows, ids):
        self.store.store_flat_vectors(rows, ids)

    def vector(self, row, identifier):
        self.store.store_flat_vectors(row, [identifier])

    def insert_entry(self, term, identifier):
        self.store.batch_index_insert([(term, identifier)])

    def delete_entry(self, term, identifier):
        self.store.batch_index_delete([(term, identifier)])


class LmdbObjects:
    """The hand loop: one transaction per call, values pickled."""

    def __init__(self, path):
        import lmdb

        self.env = lmdb.open(str(path), map_size=MAP_SIZE, max_dbs=1, map_async=True)

    def store_all(self, records, ids):
        with self.env.begin(write=True) as txn:
            txn.cursor().putmulti(sorted((record_key(i), pickle.dumps(r)) for i, r in zip(ids, records)))

    def get(self, identifier):
        with self.env.begin() as txn:
            value = txn.get(record_key(identifier))
        return None if value is None else pickle.loads(value)

    def put(self, record, identifier):
        with self.env.begin(write=True) as txn:
            txn.put(record_key(identifier), pickle.dumps(record))

    def delete(self, identifier):
        with self.env.begin(write=True) as txn:
            txn.delete(record_key(identifier))


class SqliteObjects:
    """A primary-key table; each write its own transaction."""

    def __init__(self, path):
        self.connection = sqlite3.connect(str(path / "records.sqlite"))
        self.connection.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, obj BLOB NOT NULL)")
        self.connection.commit()

    def store_all(self, records, ids):
        with self.connection:
            self.connection.executemany("INSERT INTO records (id, obj) VALUES (?, ?)",
                                        ((i, pickle.dumps(r)) for i, r in zip(ids, records)))

    def get(self, identifier):
        row = self.connection.execute("SELECT obj FROM records WHERE id = ?", (identifier,)).fetchone()
        return None if row is None else pickle.loads(row[0])

    def put(self, record, identifier):
        with self.connection:
            self.connection.execute("INSERT OR REPLACE INTO records (id, obj) VALUES (?, ?)",
                                    (identifier, pickle.dumps(record)))

    def delete(self, identifier):
        with self.connection:
            self.connection.execute("DELETE FROM records WHERE id = ?", (identifier,))


def per_call_medians(systems, operation, arguments, calls):
    """{name: median seconds of one call}. Every system makes the same calls, with
    the same arguments in the same order, block by block in turns whose order
    rotates; each call is timed alone. Returns the medians and every result."""
    samples = {name: [] for name in systems}
    results = {name: [] for name in systems}
    names = list(systems)
    clock = time.perf_counter
    for block, start in enumerate(range(0, calls, CALLS_PER_BLOCK)):
        chunk = arguments[start:start + CALLS_PER_BLOCK]
        turn = block % len(names)
        for name in names[turn:] + names[:turn]:
            call = getattr(systems[name], operation)
            times, answers = samples[name], results[name]
            for argument in chunk:
                began = clock()
                answer = call(*argument)
                times.append(clock() - began)
                answers.append(answer)
    return {name: statistics.median(times) for name, times in samples.items()}, results


def format_micros(seconds):
    return f"{seconds * 1e6:.1f} µs"


class SingleObjectBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.quick = quick
        self.count = QUICK_COUNT if quick else FULL_COUNT

    def run(self):
        report = self.report
        report.heading(2, "Single objects against lmdb + pickle and sqlite3")
        if self.skipped_for_missing("single", ("store_data", "get_data", "delete_data")):
            return
        count, shards = self.count, self.threads
        reads, writes = READ_CALLS[self.quick], WRITE_CALLS[self.quick]
        many = f"tarnu_vec, {shards} shards"
        report.paragraph(
            f"{count:,} small dicts (those of the records section), ids 0..n-1, stored up front; then one object "
            f"per call: `get_data([x])` of a random stored id ({reads:,} calls per system), `store_data([obj], [x])` "
            f"replacing a stored record and `delete_data([x])` of a stored record ({writes:,} calls each). Every "
            f"system makes the same calls in the same order, in blocks of {CALLS_PER_BLOCK} taking turns; each call "
            "is timed alone and the figure is the median per call. tarnu_vec on "
            f"{shards} shards (its calls work on one shard each) and on 1 shard. lmdb package: one transaction per "
            "call (`begin()`, `get`, then `pickle.loads`; `begin(write=True)` and `put` or `delete`). sqlite3: a file "
            "database, table (id INTEGER PRIMARY KEY, obj BLOB), `SELECT obj ... WHERE id = ?`, and each write in a "
            "transaction of its own. All writers commit synchronously (LMDB's default sync, SQLite's default "
            "journal), so the writes mostly time the disk.")
        root = self.work_dir / "single"
        records = make_records(count)
        spare = list(range(count, count + writes))  # deleted one per call
        every_id = list(range(count)) + spare
        every_record = records + make_records(count + writes)[count:]
        systems = {
            many: TarnuObjects(fresh_directory(root / "many"), shards),
            "tarnu_vec, 1 shard": TarnuObjects(fresh_directory(root / "one"), 1),
            "lmdb + pickle": LmdbObjects(fresh_directory(root / "lmdb")),
            "sqlite3": SqliteObjects(fresh_directory(root / "sqlite")),
        }
        for system in systems.values():
            system.store_all(every_record, every_id)

        rng = random.Random(3)
        read_ids = [rng.randrange(count) for _ in range(reads)]
        write_ids = [rng.randrange(count) for _ in range(writes)]
        rng.shuffle(spare)
        time.sleep(PLAN.settle_seconds)
        print(f"[single] {reads:,} gets and {writes:,} stores and deletes per system", flush=True)
        medians, agree = {}, {name: True for name in systems}
        for label, operation, arguments, calls in [
            ("get_data([x])", "get", [(i,) for i in read_ids], reads),
            ("store_data([obj], [x])", "put", [(records[i], i) for i in write_ids], writes),
            ("delete_data([x])", "delete", [(i,) for i in spare], writes),
        ]:
            medians[label], results = per_call_medians(systems, operation, arguments, calls)
            if operation == "get":
                expected = [records[i] for i in read_ids]
                for name in systems:
                    agree[name] = agree[name] and results[name] == expected
        # Afterwards every system holds the same records: the spares are gone.
        sample = rng.sample(every_id, min(500, len(every_id)))
        expected = [None if i >= count else records[i] for i in sample]
        for name, system in systems.items():
            agree[name] = agree[name] and [system.get(i) for i in sample] == expected
        systems.clear()
        fresh_directory(root)

        rows = []
        for label, times in medians.items():
            ours = times[many]
            rows.append([label] + [format_micros(times[name]) for name in times]
                        + [format_ratio(ours, times["tarnu_vec, 1 shard"]), format_ratio(ours, times["lmdb + pickle"]),
                           format_ratio(times["sqlite3"], ours)])
        names = list(medians["get_data([x])"])
        report.table(["call"] + names + [f"{shards} shards ÷ 1 shard", f"{shards} shards ÷ lmdb + pickle",
                                         f"sqlite3 ÷ {shards} shards"], rows)
        report.paragraph(
            f"The ratio columns: tarnu_vec on {shards} shards against tarnu_vec on 1 shard and against the lmdb loop "
            "(below 1.5 is the goal for `get_data`; 1 is as fast), and sqlite3 against it (above 1, tarnu_vec is "
            "faster).")
        mismatched = [name for name, ok in agree.items() if not ok]
        if mismatched:
            report.paragraph("**Results differ** from the stored records for: " + ", ".join(mismatched))
        else:
            report.paragraph("Every system returned the stored records, equal to the originals, and none of the "
                             "deleted ones.")
        self.other_calls(root, count, writes)
        get = medians["get_data([x])"]
        self.headlines.append(
            f"Single objects ({count:,} records): `get_data([x])` {format_micros(get[many])} on {shards} shards; "
            f"÷ 1 shard {format_ratio(get[many], get['tarnu_vec, 1 shard'])}, "
            f"÷ lmdb + pickle {format_ratio(get[many], get['lmdb + pickle'])}, "
            f"sqlite3 ÷ tarnu_vec {format_ratio(get['sqlite3'], get[many])}.")
        for label, times in medians.items():
            print(f"[single] {label}: " + ", ".join(f"{name} {format_micros(t)}" for name, t in times.items()),
                  flush=True)

    def other_calls(self, root, count, calls):
        """The other methods whose items are routed to shards, one item per call, on many shards and on one."""
        import numpy as np

        report, shards = self.report, self.threads
        many = f"tarnu_vec, {shards} shards"
        dim = 16
        rng = np.random.default_rng(5)
        systems = {many: TarnuObjects(fresh_directory(root / "many"), shards),
                   "tarnu_vec, 1 shard": TarnuObjects(fresh_directory(root / "one"), 1)}
        for system in systems.values():
            system.store_all_vectors(rng.random((count, dim), dtype=np.float32), list(range(count)))
        rows = rng.random((calls, 1, dim), dtype=np.float32)
        entries = [(f"tag:{i % 100}", i) for i in range(calls)]
        time.sleep(PLAN.settle_seconds)
        print(f"[single] {calls:,} single-item vector and index calls per system", flush=True)
        medians = {}
        for label, operation, arguments in [
            ("store_flat_vectors(row, [x])", "vector", [(rows[k], count + k) for k in range(calls)]),
            ("batch_index_insert([(term, x)])", "insert_entry", entries),
            ("batch_index_delete([(term, x)])", "delete_entry", entries),
        ]:
            medians[label], _ = per_call_medians(systems, operation, arguments, calls)
        systems.clear()
        fresh_directory(root)
        report.paragraph(
            f"The other calls whose items are routed to shards, one item per call ({calls:,} calls each), on "
            f"stores of {count:,} vectors of dim {dim}: tarnu_vec on {shards} shards against tarnu_vec on 1 shard. "
            "Each commits to disk.")
        report.table(["call", many, "tarnu_vec, 1 shard", f"{shards} shards ÷ 1 shard"],
                     [[label, format_micros(times[many]), format_micros(times["tarnu_vec, 1 shard"]),
                       format_ratio(times[many], times["tarnu_vec, 1 shard"])] for label, times in medians.items()])
        for label, times in medians.items():
            print(f"[single] {label}: " + ", ".join(f"{name} {format_micros(t)}" for name, t in times.items()),
                  flush=True)
