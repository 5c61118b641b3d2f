"""What a filter costs: building it against the size of its result, and searching with it against searching without.

Building: `get_ids_from_filter((0, term))` of Terms of growing size, in ns per
identifier, beside sqlite3's indexed SELECT of the same identifiers. Searching:
`search_flat` over one store with filters that admit 1%, 50% and 100% of it, and
with the Not of the 1% (99%), against the unfiltered search; then with the filter's
build included, against NumPy's boolean mask and FAISS's bitmap selector.
"""

import sqlite3

import numpy as np

from .search import cycle_queries, numpy_filtered_top_k
from .section import PeerBench
from .stores import fresh_directory, import_faiss, open_store
from .timing import format_ratio, format_seconds, time_calls

K = 10
FULL_TERM_SIZES = [1_000, 10_000, 100_000, 1_000_000]
QUICK_TERM_SIZES = [1_000, 10_000]
REFERENCE_SIZE = 10_000  # per-id costs are given as ratios to this size's
FULL_STORE = (1_000_000, 128)
QUICK_STORE = (20_000, 128)
# (label, share of the store admitted by the Term, whether the filter is its Not)
FILTERS = [("1%", 0.01, False), ("50%", 0.5, False), ("100%", 1.0, False), ("99% (Not of the 1%)", 0.01, True)]


def size_term(size):
    return f"size:{size}"


def share_term(share):
    return f"share:{share}"


class FilterCostBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.term_sizes = QUICK_TERM_SIZES if quick else FULL_TERM_SIZES
        self.vectors, self.dim = QUICK_STORE if quick else FULL_STORE
        self.faiss = import_faiss()

    def run(self):
        report = self.report
        report.heading(2, "What a filter costs")
        if self.skipped_for_missing("filter_cost", ("store_flat_vectors", "search_flat", "batch_index_insert",
                                                    "get_ids_from_filter"), "the filter cost comparison"):
            return
        target = fresh_directory(self.work_dir / "filter_cost")
        store = open_store(target / "tarnu_vec", self.threads)
        self._building(store, target)
        self._searching(store)
        del store
        fresh_directory(target)

    def _building(self, store, target):
        report = self.report
        sizes = self.term_sizes
        report.heading(3, "Building a filter against the size of its result")
        report.paragraph(
            f"`get_ids_from_filter((0, term))` of one Term per size, the identifiers 0..n-1, in a store of "
            f"{self.threads} shards, timed as the call alone (the `TarnuIterator`); per identifier, and as a ratio "
            f"to the per-identifier cost at {REFERENCE_SIZE:,}. sqlite3: `SELECT id FROM entries WHERE term = ?` "
            "over a file table (term TEXT, id INTEGER) indexed on (term, id), the rows fetched into a list.")
        print(f"[filter_cost] indexing Terms of {sizes}", flush=True)
        entries = [(size_term(size), i) for size in sizes for i in range(size)]
        store.batch_index_insert(entries)
        connection = sqlite3.connect(str(fresh_directory(target / "sqlite") / "entries.sqlite"))
        connection.execute("CREATE TABLE entries (term TEXT NOT NULL, id INTEGER NOT NULL)")
        connection.execute("CREATE INDEX entries_term_id ON entries (term, id)")
        with connection:
            connection.executemany("INSERT INTO entries (term, id) VALUES (?, ?)", entries)
        del entries
        per_id, rows, disagreements = {}, [], []
        for size in sizes:
            tree = (0, size_term(size))
            found = store.get_ids_from_filter(tree)
            if len(found) != size:
                disagreements.append(f"{size:,}: tarnu_vec found {len(found):,}")
            del found
            times = time_calls({
                "tarnu_vec": lambda: store.get_ids_from_filter(tree),
                "sqlite3": lambda: [row[0] for row in connection.execute(
                    "SELECT id FROM entries WHERE term = ?", (size_term(size),))],
            })
            per_id[size] = times["tarnu_vec"] / size
            rows.append([size, times])
            print(f"[filter_cost] Term of {size:,}: tarnu_vec {format_seconds(times['tarnu_vec'])} "
                  f"({per_id[size] * 1e9:.1f} ns per id), sqlite3 {format_seconds(times['sqlite3'])}", flush=True)
        reference = per_id.get(REFERENCE_SIZE)
        table = []
        for size, times in rows:
            table.append([f"{size:,}", format_seconds(times["tarnu_vec"]), f"{per_id[size] * 1e9:.1f} ns",
                          f"{per_id[size] / reference:.2f}" if reference else "—", format_seconds(times["sqlite3"]),
                          format_ratio(times["sqlite3"], times["tarnu_vec"])])
        report.table(["Term entries", "tarnu_vec", "per id", f"per id ÷ per id at {REFERENCE_SIZE:,}", "sqlite3",
                      "sqlite3 ÷ tarnu_vec"], table)
        if disagreements:
            report.paragraph("**Results differ:** " + "; ".join(disagreements))
        largest = sizes[-1]
        if reference and largest != REFERENCE_SIZE:
            self.headlines.append(
                f"Filter building: a Term of {largest:,} entries costs {per_id[largest] * 1e9:.1f} ns per id, "
                f"{per_id[largest] / reference:.2f} times the per-id cost at {REFERENCE_SIZE:,} "
                f"({reference * 1e9:.1f} ns).")
        connection.close()

    def _searching(self, store):
        report = self.report
        count, dim = self.vectors, self.dim
        report.heading(3, f"Searching with a filter against without, {count:,} x {dim}")
        report.paragraph(
            f"One query per call, k = {K}, {self.threads} threads, standard normal float32, identifiers 0..n-1; "
            "each filter is a Term whose entries are the identifiers drawn with its share, or the Not of one. "
            "\"search\": `search_flat` with the `TarnuIterator` made beforehand, beside \"unfiltered\", "
            "`search_flat` without a filter, timed in the same blocks. \"build + search\": `get_ids_from_filter` and `search_flat` "
            "in one timed call. NumPy: `vectors[mask] @ query` then `argpartition`, the boolean mask given. "
            "FAISS bitmap: `IDSelectorBitmap` over `np.packbits(mask)`, both made in the timed call, then "
            "`IndexFlatIP.search` with it. Peer ratios are the peer's time over tarnu_vec's build + search.")
        print(f"[filter_cost] storing {count:,} x {dim}", flush=True)
        rng = np.random.default_rng(11)
        vectors = rng.standard_normal((count, dim), dtype=np.float32)
        batch = 100_000
        for start in range(0, count, batch):
            store.store_flat_vectors(vectors[start:start + batch], list(range(start, min(count, start + batch))))
        draw = rng.random(count)
        masks = {}
        for _, share, _ in FILTERS:
            if share not in masks:
                masks[share] = draw < share
                store.batch_index_insert([(share_term(share), int(i)) for i in np.flatnonzero(masks[share])])
        faiss_index = None
        if self.faiss is not None:
            faiss_index = self.faiss.IndexFlatIP(dim)
            faiss_index.add(vectors)
        queries = rng.standard_normal((5, dim), dtype=np.float32)
        next_query = cycle_queries(queries)

        def faiss_bitmap_search(mask):
            bits = np.packbits(mask, bitorder="little")
            params = self.faiss.SearchParameters(sel=self.faiss.IDSelectorBitmap(count, self.faiss.swig_ptr(bits)))
            return faiss_index.search(next_query()[None, :], K, params=params)

        rows, agreeing, checked = [], 0, 0
        peers = ["NumPy"] + (["FAISS bitmap"] if faiss_index is not None else [])
        for label, share, negated in FILTERS:
            tree = (4, (0, share_term(share))) if negated else (0, share_term(share))
            mask = ~masks[share] if negated else masks[share]
            made = store.get_ids_from_filter(tree)
            for query in queries:
                ours = [i for _, i in store.search_flat(query, made, K)]
                agreeing += ours == numpy_filtered_top_k(vectors, mask, query, K)[1].tolist()
                checked += 1
            systems = {
                "search": lambda: store.search_flat(next_query(), made, K),
                "unfiltered": lambda: store.search_flat(next_query(), None, K),
                "build + search": lambda: store.search_flat(next_query(), store.get_ids_from_filter(tree), K),
                "NumPy": lambda: numpy_filtered_top_k(vectors, mask, next_query(), K),
            }
            if faiss_index is not None:
                systems["FAISS bitmap"] = lambda: faiss_bitmap_search(mask)
            times = time_calls(systems, block_seconds=0.3)
            rows.append([label, format_seconds(times["search"]), format_seconds(times["unfiltered"]),
                         format_ratio(times["search"], times["unfiltered"]), format_seconds(times["build + search"])]
                        + [format_seconds(times[peer]) for peer in peers]
                        + [format_ratio(times[peer], times["build + search"]) for peer in peers])
            print(f"[filter_cost] {label}: " + "  ".join(f"{name} {format_seconds(s)}" for name, s in times.items()),
                  flush=True)
            self.headlines.append(
                f"search_flat, {count:,} x {dim}, filter admitting {label}: {format_ratio(times['search'], times['unfiltered'])}"
                f" times the unfiltered search; with its build, "
                + ", ".join(f"{peer} ÷ tarnu_vec {format_ratio(times[peer], times['build + search'])}" for peer in peers)
                + ".")
            del made
        report.table(["filter admits", "search", "unfiltered", "search ÷ unfiltered", "build + search", *peers,
                      *(f"{peer} ÷ build + search" for peer in peers)], rows)
        report.paragraph(f"The top {K} identifiers equal NumPy's (ranked by its own scores) in {agreeing} of "
                         f"{checked} filtered searches.")
        del faiss_index, vectors

