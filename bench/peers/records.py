"""Object records: store_data/get_data against the `lmdb` package with pickle and against sqlite3."""

import pickle
import sqlite3

import numpy as np

from .section import PeerBench
from .stores import MAP_SIZE, fresh_directory, open_store
from .timing import format_ratio, format_seconds, time_calls, time_fresh_calls

FULL_COUNT = 100_000
QUICK_COUNT = 10_000
SQLITE_CHUNK = 900  # ids per IN (...) list, below SQLite's default limit of host parameters


def make_records(count):
    return [{"id": i, "title": f"record {i}", "tags": ["bench", f"group-{i % 100}"], "score": i * 0.25}
            for i in range(count)]


def record_key(identifier):
    return identifier.to_bytes(8, "little", signed=True)


def lmdb_store(environment, records, ids):
    """One write transaction, keys in ascending byte order, values pickled."""
    items = sorted((record_key(i), pickle.dumps(record)) for i, record in zip(ids, records))
    with environment.begin(write=True) as txn:
        txn.cursor().putmulti(items)


def lmdb_get(environment, ids):
    with environment.begin() as txn:
        values = [txn.get(record_key(i)) for i in ids]
    return [None if value is None else pickle.loads(value) for value in values]


def sqlite_open(path):
    connection = sqlite3.connect(path)
    connection.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, obj BLOB NOT NULL)")
    connection.commit()
    return connection


def sqlite_store(connection, records, ids):
    """executemany in one transaction, values pickled."""
    with connection:
        connection.executemany("INSERT INTO records (id, obj) VALUES (?, ?)",
                               ((i, pickle.dumps(record)) for i, record in zip(ids, records)))


def sqlite_get(connection, ids):
    found = {}
    for start in range(0, len(ids), SQLITE_CHUNK):
        chunk = ids[start:start + SQLITE_CHUNK]
        marks = ",".join("?" * len(chunk))
        found.update(connection.execute(f"SELECT id, obj FROM records WHERE id IN ({marks})", chunk))
    return [pickle.loads(found[i]) if i in found else None for i in ids]


class RecordsBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.count = QUICK_COUNT if quick else FULL_COUNT
        self.runs = 3

    def run(self):
        report = self.report
        report.heading(2, "Object records against lmdb + pickle and sqlite3")
        if self.skipped_for_missing("records", ("store_data", "get_data")):
            return
        import lmdb

        count = self.count
        records = make_records(count)
        ids = list(range(count))
        lookup = np.random.default_rng(1).permutation(count).tolist()
        report.paragraph(
            f"{count:,} small dicts (4 keys: int, str, list of 2 str, float), ids 0..n-1. Store: median of "
            f"{self.runs} runs into an empty target, pickling included. Get: all {count:,} ids in a random order, "
            f"unpickled, median over repeated runs. tarnu_vec: `store_data` / `get_data` on {self.threads} shards. "
            "lmdb package: one environment, one write transaction, keys sorted, `putmulti`; reads with `txn.get` "
            "in one read transaction. sqlite3: a file database, table (id INTEGER PRIMARY KEY, obj BLOB), "
            f"`executemany` in one transaction; reads with `SELECT ... WHERE id IN (...)` of {SQLITE_CHUNK} ids. "
            "All writers commit synchronously (LMDB's default sync, SQLite's default journal).")
        scratch = self.work_dir / "records" / "scratch"

        def new_tarnu(target=scratch):
            return open_store(fresh_directory(target), self.threads)

        def new_lmdb(target=scratch):
            return lmdb.open(str(fresh_directory(target)), map_size=MAP_SIZE, max_dbs=1, map_async=True)

        def new_sqlite(target=scratch):
            return sqlite_open(str(fresh_directory(target) / "records.sqlite"))

        writers = {
            "tarnu_vec": (new_tarnu, lambda store: store.store_data(records, ids),
                          lambda store: store.get_data(lookup)),
            "lmdb + pickle": (new_lmdb, lambda environment: lmdb_store(environment, records, ids),
                              lambda environment: lmdb_get(environment, lookup)),
            "sqlite3": (new_sqlite, lambda connection: sqlite_store(connection, records, ids),
                        lambda connection: sqlite_get(connection, lookup)),
        }
        print(f"[records] storing {count:,} records", flush=True)
        store_times = time_fresh_calls({name: (prepare, store) for name, (prepare, store, _) in writers.items()},
                                       self.runs)
        # Filled targets side by side, one directory each, for interleaved reads.
        filled, mismatches = {}, []
        expected = [records[i] for i in lookup]
        for position, (name, (prepare, store, get)) in enumerate(writers.items()):
            filled[name] = prepare(self.work_dir / "records" / f"filled_{position}")
            store(filled[name])
            if get(filled[name]) != expected:
                mismatches.append(name)
        print(f"[records] reading {count:,} records", flush=True)
        get_times = time_calls({name: (lambda get=get, target=filled[name]: get(target))
                                for name, (_, _, get) in writers.items()},
                               block_seconds=0.3)
        filled.clear()
        fresh_directory(self.work_dir / "records")
        ours_store, ours_get = store_times["tarnu_vec"], get_times["tarnu_vec"]
        rows = [[name, format_seconds(store_times[name]), format_seconds(get_times[name]),
                 format_ratio(store_times[name], ours_store), format_ratio(get_times[name], ours_get)]
                for name in writers]
        report.table(["system", f"store {count:,}", f"get {count:,}", "store: peer ÷ tarnu_vec",
                      "get: peer ÷ tarnu_vec"], rows)
        for name in writers:
            if name != "tarnu_vec":
                self.headlines.append(
                    f"Records ({count:,}): store {name} ÷ tarnu_vec {format_ratio(store_times[name], ours_store)}, "
                    f"get {format_ratio(get_times[name], ours_get)}.")
        if mismatches:
            report.paragraph("**Results differ** from the stored records for: " + ", ".join(mismatches))
        else:
            report.paragraph("Every system returned the stored records, equal to the originals.")
        for name, (seconds_store, seconds_get) in {n: (store_times[n], get_times[n]) for n in writers}.items():
            print(f"[records] {name}: store {format_seconds(seconds_store)} get {format_seconds(seconds_get)}",
                  flush=True)
