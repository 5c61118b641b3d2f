"""search_flat against NumPy and FAISS (IndexFlatIP) on the same vectors, unfiltered and with a 10% filter.

tarnu_vec reads its vectors from LMDB pages (warm in the page cache); NumPy and
FAISS hold the same vectors in memory. Every system returns the k best
(score, id) pairs of one query per call.
"""

import itertools
from dataclasses import dataclass

import numpy as np

from .agreement import agreement_row, AGREEMENT_HEADERS
from .others_load import OthersLoad, format_cores
from .section import PeerBench
from .stores import fresh_directory, import_faiss, missing_methods, missing_note, open_store
from .timing import format_ratio, format_seconds, time_calls

K = 10
FILTER_FRACTION = 0.1
FILTER_TERM = "bench:selected"
QUERY_COUNT = 5
# 1,000,000 x 768 floats would be 3 GB per copy, held three times (LMDB, NumPy,
# FAISS); dim 768 stops at 200,000.
FULL_SIZES = {128: [10_000, 30_000, 100_000, 300_000, 1_000_000], 768: [10_000, 30_000, 100_000, 200_000]}
QUICK_SIZES = {128: [10_000, 30_000], 768: [10_000]}
SYSTEMS = ("tarnu_vec", "NumPy", "FAISS", "FAISS bitmap")


@dataclass
class SearchFigure:
    dim: int
    vectors: int
    filtered: bool
    seconds: dict  # system name -> median seconds per query, for the systems that ran
    others_cores: float  # cores that other processes kept busy meanwhile, on average (None if unknown)


def numpy_top_k(vectors, query, k):
    scores = vectors @ query
    if k < scores.shape[0]:
        best = np.argpartition(scores, -k)[-k:]
    else:
        best = np.arange(scores.shape[0])
    best = best[np.argsort(scores[best])[::-1]]
    return scores[best], best


def numpy_filtered_top_k(vectors, mask, query, k):
    """Scores only the rows the boolean mask lets through."""
    scores, positions = numpy_top_k(vectors[mask], query, k)
    return scores, np.flatnonzero(mask)[positions]


def cycle_queries(queries):
    """Each call gets the next query of the set, round and round."""
    return itertools.cycle(list(queries)).__next__


class SearchBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.sizes = QUICK_SIZES if quick else FULL_SIZES
        self.faiss = import_faiss()
        self.figures = []
        self.agreement_rows = []
        self.notes = []
        self.agreement = {"queries": 0, "exact": 0, "faiss_ids": 0, "faiss_close": 0, "faiss_ulps": 0.0}

    def run(self):
        report = self.report
        report.heading(2, "search_flat against NumPy and FAISS")
        if self.skipped_for_missing("search", ("store_flat_vectors", "search_flat"), "the search comparison"):
            return
        self.filter_missing = missing_methods("batch_index_insert", "get_ids_from_filter")
        if self.filter_missing:
            self.notes.append("Filtered tarnu_vec searches not measured: " + missing_note(self.filter_missing) + ".")
        if self.faiss is None:
            self.notes.append("FAISS not measured: `faiss` does not import (install faiss-cpu).")
        report.paragraph(
            f"One query per call, k = {K}, median seconds per query over many calls (each call takes the next of "
            f"{QUERY_COUNT} random queries). Vectors are standard normal float32, identifiers 0..n-1. "
            f"tarnu_vec: `search_flat` over {self.threads} shards read from LMDB (warm page cache). "
            "NumPy: `vectors @ query` then `argpartition`. FAISS: `IndexFlatIP.search`. "
            f"The 10% filter marks each identifier with probability {FILTER_FRACTION}: tarnu_vec passes the "
            f"`TarnuIterator` of `get_ids_from_filter((0, '{FILTER_TERM}'))` over index entries of those "
            "identifiers; FAISS an `IDSelectorBatch` of them (a hash set, as tarnu_vec's filter) in "
            "`SearchParameters(sel=...)`, and as \"FAISS bitmap\" an `IDSelectorBitmap`; NumPy a boolean mask "
            "(`vectors[mask] @ query`). Filters are built before the timing starts. "
            "Dim 768 stops at 200,000 vectors (1,000,000 x 768 would be 3 GB per copy). "
            "\"others' cores\": how many cores other processes kept busy, on average, while that row was "
            "measured (all cores' busy time from /proc/stat less this process's CPU time); where it is well "
            "above 0 the figures of systems that split a query over all threads and wait for the last one "
            "are the first to suffer.")
        for dim, sizes in self.sizes.items():
            self._run_dim(dim, sizes)
        self._write_tables()
        self._collect_headlines()

    def _run_dim(self, dim, sizes):
        print(f"[search] dim {dim}: sizes {sizes}", flush=True)
        rng = np.random.default_rng(dim)
        largest = sizes[-1]
        vectors = rng.standard_normal((largest, dim), dtype=np.float32)
        queries = rng.standard_normal((QUERY_COUNT, dim), dtype=np.float32)
        selected = rng.random(largest) < FILTER_FRACTION
        store_dir = fresh_directory(self.work_dir / f"search_{dim}")
        store = open_store(store_dir, self.threads)
        faiss_index = self.faiss.IndexFlatIP(dim) if self.faiss else None
        stored = 0
        for count in sizes:
            # Each size extends the previous one: the first `count` vectors of one set.
            store.store_flat_vectors(vectors[stored:count], list(range(stored, count)))
            if not self.filter_missing:
                new_selected = np.flatnonzero(selected[stored:count]) + stored
                store.batch_index_insert([(FILTER_TERM, int(i)) for i in new_selected])
            if faiss_index is not None:
                faiss_index.add(vectors[stored:count])
            stored = count
            self._measure(store, faiss_index, vectors[:count], queries, selected[:count], dim)
        del store, faiss_index, vectors
        fresh_directory(store_dir)

    def _measure(self, store, faiss_index, vectors, queries, mask, dim):
        count = vectors.shape[0]
        for filtered in (False, True):
            our_filter = faiss_params = faiss_bitmap_params = None
            if filtered:
                selected_ids = np.flatnonzero(mask).astype(np.int64)
                if not self.filter_missing:
                    our_filter = store.get_ids_from_filter((0, FILTER_TERM))
                    if len(our_filter) != selected_ids.size:
                        self.notes.append(
                            f"dim {dim}, {count:,} vectors: the filter selected {len(our_filter):,} ids, "
                            f"expected {selected_ids.size:,}.")
                if faiss_index is not None:
                    faiss_params = self.faiss.SearchParameters(sel=self.faiss.IDSelectorBatch(selected_ids))
                    # The selector reads the bits in place: `bits` must outlive it.
                    bits = np.packbits(mask, bitorder="little")
                    faiss_bitmap_params = self.faiss.SearchParameters(
                        sel=self.faiss.IDSelectorBitmap(count, self.faiss.swig_ptr(bits)))

            def ours(query):
                return store.search_flat(query, our_filter, K)

            def numpy_search(query):
                if filtered:
                    return numpy_filtered_top_k(vectors, mask, query, K)
                return numpy_top_k(vectors, query, K)

            def faiss_search(query):
                if filtered:
                    return faiss_index.search(query[None, :], K, params=faiss_params)
                return faiss_index.search(query[None, :], K)

            def faiss_bitmap_search(query):
                return faiss_index.search(query[None, :], K, params=faiss_bitmap_params)

            searches = {}
            if not filtered or our_filter is not None:
                searches["tarnu_vec"] = ours
            searches["NumPy"] = numpy_search
            if faiss_index is not None:
                searches["FAISS"] = faiss_search
                if filtered:
                    searches["FAISS bitmap"] = faiss_bitmap_search
            others = OthersLoad()
            seconds = time_calls({name: self._with_queries(search, queries) for name, search in searches.items()})
            self.figures.append(SearchFigure(dim, count, filtered, seconds, others.cores()))
            if faiss_index is not None and not filtered and count == self.sizes[dim][-1]:
                self._note_faiss_threads(faiss_search, queries, dim, count, seconds["FAISS"])
            print(f"[search] dim {dim} n {count:>9,} {'10% filter' if filtered else 'no filter '} "
                  + "  ".join(f"{name} {format_seconds(s)}" for name, s in seconds.items())
                  + f"  (others' cores {format_cores(self.figures[-1].others_cores)})", flush=True)
            if "tarnu_vec" in seconds:
                self.agreement_rows.append(agreement_row(
                    dim, count, filtered, queries, vectors, mask if filtered else None,
                    ours, numpy_search, faiss_search if faiss_index is not None else None, self.agreement))

    def _collect_headlines(self):
        for filtered in (False, True):
            for dim in self.sizes:
                figures = [f for f in self.figures if f.dim == dim and f.filtered == filtered]
                if not figures or "tarnu_vec" not in figures[-1].seconds:
                    continue
                times = figures[-1].seconds
                ratios = ", ".join(f"{peer} ÷ tarnu_vec {format_ratio(times[peer], times['tarnu_vec'])}"
                                   for peer in ("FAISS", "FAISS bitmap", "NumPy") if peer in times)
                self.headlines.append(
                    f"search_flat, {figures[-1].vectors:,} x {dim}, {'10% filter' if filtered else 'no filter'}: "
                    f"tarnu_vec {format_seconds(times['tarnu_vec'])} per query; {ratios}.")
        totals = self.agreement
        if totals["queries"]:
            faiss_part = (f"FAISS returned the same top-10 ids in {totals['faiss_ids']}/{totals['queries']} and "
                          f"scores within rtol 1e-5 in {totals['faiss_close']}/{totals['queries']} "
                          f"(largest difference {totals['faiss_ulps']:.0f} ulps)"
                          if self.faiss is not None else "FAISS not measured")
            self.headlines.append(
                f"Same work: over {totals['queries']} searches, tarnu_vec's scores equal the sequential float32 "
                f"sums in {totals['exact']}/{totals['queries']}; {faiss_part}.")

    def _note_faiss_threads(self, faiss_search, queries, dim, count, seconds_all_threads):
        """How much FAISS gains from its threads on one query: its time on a single thread."""
        self.faiss.omp_set_num_threads(1)
        try:
            one_thread = time_calls({"FAISS": self._with_queries(faiss_search, queries)})["FAISS"]
        finally:
            self.faiss.omp_set_num_threads(self.threads)
        self.notes.append(
            f"FAISS on one query, {count:,} x {dim}, no filter: {format_seconds(one_thread)} on 1 thread, "
            f"{format_seconds(seconds_all_threads)} on {self.threads} threads.")

    @staticmethod
    def _with_queries(search, queries):
        next_query = cycle_queries(queries)
        return lambda: search(next_query())

    def _write_tables(self):
        report = self.report
        for filtered in (False, True):
            for dim in self.sizes:
                figures = [f for f in self.figures if f.dim == dim and f.filtered == filtered]
                if not figures:
                    continue
                report.heading(3, f"dim {dim}, {'10% filter' if filtered else 'no filter'}")
                systems = [name for name in SYSTEMS if name == "tarnu_vec" or any(name in f.seconds for f in figures)]
                peers = systems[1:]
                rows = []
                for figure in figures:
                    times = figure.seconds
                    ours = times.get("tarnu_vec")
                    row = [f"{figure.vectors:,}"]
                    row += [format_seconds(times[name]) if name in times else "—" for name in systems]
                    row += [format_ratio(times[peer], ours) if ours and peer in times else "—" for peer in peers]
                    row.append(format_cores(figure.others_cores))
                    rows.append(row)
                report.table(["vectors", *systems, *(f"{peer} ÷ tarnu_vec" for peer in peers), "others' cores"],
                             rows)
        if self.agreement_rows:
            report.heading(3, "Same work: agreement of the results")
            report.paragraph(
                "For every size and each of the queries: tarnu_vec's scores are compared bit for bit with "
                "sequential float32 sums computed here with NumPy (one rounding per product and per addition, "
                "in element order), and its top-k with FAISS's and NumPy's: the same identifiers, and scores, "
                "rank by rank, within float32 rounding (`np.allclose(rtol=1e-5)`; FAISS and BLAS add in another "
                "order). Differences are given in float32 ulps of the score.")
            report.table(AGREEMENT_HEADERS, self.agreement_rows)
        if self.notes:
            report.bullets(self.notes)
