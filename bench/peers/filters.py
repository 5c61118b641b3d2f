"""Index entries and filters: batch_index_insert and get_ids_from_filter against sqlite3."""

import sqlite3

import numpy as np

from .section import PeerBench
from .stores import fresh_directory, open_store
from .timing import format_ratio, format_seconds, time_calls, time_fresh_calls

FULL_SHAPE = {"entries": 1_000_000, "terms": 10_000, "ids": 200_000}
QUICK_SHAPE = {"entries": 50_000, "terms": 10_000, "ids": 10_000}


def term_name(rank):
    # Zero-padded, so byte order is numeric order and a Range covers whole ranks.
    return f"tag:{rank:05d}"


def make_entries(entries, terms, ids, seed=9):
    """Distinct (term, id) pairs; term popularity falls as 1/rank, so some terms are large.

    The two largest terms share enough ids that their And is not empty.
    """
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, terms + 1)
    draws = int(entries * 1.15)
    ranks = rng.choice(terms, size=draws, p=weights / weights.sum())
    owners = rng.integers(0, ids, size=draws)
    pairs = np.unique(ranks.astype(np.int64) * ids + owners)
    if pairs.size > entries:
        pairs = rng.choice(pairs, size=entries, replace=False)
    names = [term_name(rank) for rank in range(terms)]
    return [(names[pair // ids], pair % ids) for pair in pairs.tolist()]


QUERIES = [
    ("Term (the largest)", (0, term_name(0)), "SELECT id FROM entries WHERE term = ?", (term_name(0),)),
    ("Range over 1,000 terms", (1, term_name(1000), term_name(2000)),
     "SELECT DISTINCT id FROM entries WHERE term >= ? AND term < ?", (term_name(1000), term_name(2000))),
    ("And of the two largest Terms", (2, [(0, term_name(0)), (0, term_name(1))]),
     "SELECT id FROM entries WHERE term = ? INTERSECT SELECT id FROM entries WHERE term = ?",
     (term_name(0), term_name(1))),
]


def sqlite_open(path):
    connection = sqlite3.connect(path)
    connection.execute("CREATE TABLE entries (term TEXT NOT NULL, id INTEGER NOT NULL)")
    connection.execute("CREATE INDEX entries_term_id ON entries (term, id)")
    connection.commit()
    return connection


def sqlite_insert(connection, entries):
    with connection:
        connection.executemany("INSERT INTO entries (term, id) VALUES (?, ?)", entries)


def sqlite_ids(connection, sql, parameters):
    return [row[0] for row in connection.execute(sql, parameters)]


class FiltersBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.shape = QUICK_SHAPE if quick else FULL_SHAPE
        self.runs = 2 if quick else 3

    def run(self):
        report = self.report
        report.heading(2, "Filters against sqlite3")
        if self.skipped_for_missing("filters", ("batch_index_insert", "get_ids_from_filter"), "the filter comparison"):
            return
        shape = self.shape
        entries = make_entries(**shape)
        report.paragraph(
            f"{len(entries):,} distinct (term, id) entries over {shape['terms']:,} terms `tag:00000`.. and "
            f"{shape['ids']:,} ids; a term's share falls as 1/rank. tarnu_vec: `batch_index_insert` into a store "
            f"of {self.threads} shards, then `get_ids_from_filter(tree)`, timed alone (the `TarnuIterator` that "
            "`search_flat` takes) and with `.to_list()` (a Python list, as SQLite returns). sqlite3: a file "
            "database, table (term TEXT, id INTEGER) with an index on (term, id), `executemany` in one "
            "transaction; each query's rows fetched into a list of ints. Insert: median of "
            f"{self.runs} runs into an empty target; queries: median over repeated runs.")
        target = self.work_dir / "filters"

        def new_tarnu():
            return open_store(fresh_directory(target / "tarnu_vec"), self.threads)

        def new_sqlite():
            return sqlite_open(str(fresh_directory(target / "sqlite") / "entries.sqlite"))

        print(f"[filters] inserting {len(entries):,} entries", flush=True)
        inserts = time_fresh_calls({
            "tarnu_vec": (new_tarnu, lambda store: store.batch_index_insert(entries)),
            "sqlite3": (new_sqlite, lambda connection: sqlite_insert(connection, entries)),
        }, self.runs)
        insert_ours, insert_sqlite = inserts["tarnu_vec"], inserts["sqlite3"]
        report.table(["operation", "tarnu_vec", "sqlite3", "sqlite3 ÷ tarnu_vec"],
                     [[f"insert {len(entries):,} entries", format_seconds(insert_ours),
                       format_seconds(insert_sqlite), format_ratio(insert_sqlite, insert_ours)]])

        store = new_tarnu()
        store.batch_index_insert(entries)
        connection = new_sqlite()
        sqlite_insert(connection, entries)
        rows, disagreements = [], []
        for label, tree, sql, parameters in QUERIES:
            found = store.get_ids_from_filter(tree).to_list()
            expected = sqlite_ids(connection, sql, parameters)
            if sorted(found) != sorted(expected):
                disagreements.append(f"{label}: tarnu_vec {len(found):,} ids, sqlite3 {len(expected):,}")
            times = time_calls({
                "iterator": lambda: store.get_ids_from_filter(tree),
                "list": lambda: store.get_ids_from_filter(tree).to_list(),
                "sqlite3": lambda: sqlite_ids(connection, sql, parameters),
            })
            ours, ours_list, theirs = times["iterator"], times["list"], times["sqlite3"]
            rows.append([label, f"{len(expected):,}", format_seconds(ours), format_seconds(ours_list),
                         format_seconds(theirs), format_ratio(theirs, ours), format_ratio(theirs, ours_list)])
            print(f"[filters] {label}: ids {len(expected):,} tarnu_vec {format_seconds(ours)} "
                  f"(+to_list {format_seconds(ours_list)}) sqlite3 {format_seconds(theirs)}", flush=True)
        report.table(["filter", "ids", "tarnu_vec iterator", "tarnu_vec + to_list", "sqlite3",
                      "sqlite3 ÷ iterator", "sqlite3 ÷ to_list"], rows)
        self.headlines.append(
            f"Filters ({len(entries):,} entries): insert sqlite3 ÷ tarnu_vec {format_ratio(insert_sqlite, insert_ours)}; "
            + "; ".join(f"{row[0]} sqlite3 ÷ tarnu_vec {row[5]} ({row[6]} with to_list)" for row in rows) + ".")
        if disagreements:
            report.paragraph("**Results differ:** " + "; ".join(disagreements))
        else:
            report.paragraph("For every filter both systems returned the same set of ids.")
        del store, connection
        fresh_directory(target)
