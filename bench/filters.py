"""Filter queries against sqlite3 on the same data, in the same run.

1,000,000 index entries over 10,000 terms: "big" holds 100,000 identifiers,
"half" 50,000 of them, and 9,998 terms "t:NNNN" share the rest. Each query is
timed as the best of several runs, both as the TarnuIterator alone and with its
identifiers turned into a Python list (sqlite3's results are always lists).

    PYTHONPATH=build/dev python bench/filters.py
"""

import argparse
import os
import sqlite3
import tempfile
import time

import tarnu_vec

TOTAL_ENTRIES = 1_000_000
TERMS = 10_000
BIG = 100_000
HALF = 50_000


def build_entries():
    entries = [("big", i) for i in range(BIG)]
    entries += [("half", i) for i in range(0, 2 * HALF, 2)]
    small_terms = TERMS - 2
    rest = TOTAL_ENTRIES - len(entries)
    for n in range(rest):
        entries.append((f"t:{n % small_terms:04d}", BIG + n))
    return entries


def best_of(repeats, function):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--shards", type=int, default=5)
    args = parser.parse_args()

    entries = build_entries()
    with tempfile.TemporaryDirectory() as directory:
        store = tarnu_vec.TarnuVec(os.path.join(directory, "db"), num_shards=args.shards, map_size=1 << 32)
        start = time.perf_counter()
        store.batch_index_insert(entries)
        load_store = time.perf_counter() - start

        db = sqlite3.connect(os.path.join(directory, "index.sqlite"))
        db.execute("CREATE TABLE entries (term TEXT, id INTEGER)")
        db.execute("CREATE INDEX by_term ON entries (term, id)")
        start = time.perf_counter()
        db.executemany("INSERT INTO entries VALUES (?, ?)", entries)
        db.commit()
        load_sqlite = time.perf_counter() - start
        print(f"loaded {len(entries):,} entries: tarnu_vec {load_store:.2f} s, sqlite3 {load_sqlite:.2f} s")

        queries = [
            ("Term (100,000 ids)", (0, "big"), "SELECT id FROM entries WHERE term = ?", ("big",)),
            (
                "Range (1,000 terms)",
                (1, "t:1000", "t:2000"),
                "SELECT DISTINCT id FROM entries WHERE term >= ? AND term < ?",
                ("t:1000", "t:2000"),
            ),
            (
                "And of two Terms",
                (2, [(0, "big"), (0, "half")]),
                "SELECT id FROM entries WHERE term = ? INTERSECT SELECT id FROM entries WHERE term = ?",
                ("big", "half"),
            ),
        ]
        chain_terms = [f"t:{n:04d}" for n in range(200)]
        chain = (0, "big")
        for term in chain_terms:  # deeper than the levels evaluated as nested loops
            chain = (3, [chain, (0, term)])
        queries.append(
            (
                "Or chain, 200 deep",
                chain,
                f"SELECT DISTINCT id FROM entries WHERE term IN ({', '.join('?' * 201)})",
                ("big", *chain_terms),
            )
        )
        print(f"{'query':<22}{'ids':>9}{'tarnu_vec':>12}{'+to_list':>12}{'sqlite3':>12}{'ratio':>9}{'ratio+list':>12}")
        for name, tree, sql, parameters in queries:
            bare, result = best_of(args.repeats, lambda: store.get_ids_from_filter(tree))
            listed, ids = best_of(args.repeats, lambda: store.get_ids_from_filter(tree).to_list())
            peer, rows = best_of(args.repeats, lambda: db.execute(sql, parameters).fetchall())
            assert sorted(ids) == sorted(r[0] for r in rows), name
            print(
                f"{name:<22}{len(result):>9,}{bare * 1e3:>10.2f}ms{listed * 1e3:>10.2f}ms{peer * 1e3:>10.2f}ms"
                f"{peer / bare:>8.1f}x{peer / listed:>11.1f}x"
            )
        db.close()
    if not hasattr(tarnu_vec.TarnuVec, "search_flat"):
        print("filtered search: skipped (this build has no search_flat)")


if __name__ == "__main__":
    main()
