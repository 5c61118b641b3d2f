"""Checks that tarnu_vec, NumPy and FAISS did the same work: same top-k, scores equal up to float32 rounding."""

import numpy as np

RELATIVE_TOLERANCE = 1e-5

AGREEMENT_HEADERS = [
    "dim", "vectors", "filter", "queries", "tarnu_vec = sequential float32 sums",
    "ids = FAISS", "max Δ vs FAISS (ulps)", "FAISS within rtol 1e-5",
    "ids = NumPy", "max Δ vs NumPy (ulps)",
]


def sequential_scores(vectors, ids, query):
    """Dot products of the given rows with the query, summed in element order in float32.

    Each product and each addition is its own NumPy float32 operation, so each is
    rounded once: the order and rounding of a plain scalar loop.
    """
    rows = vectors[ids]
    totals = np.full(len(ids), -0.0, dtype=np.float32)
    for j in range(query.shape[0]):
        totals = totals + rows[:, j] * query[j]
    return totals


def _ulps(ours, theirs):
    size = min(len(ours), len(theirs))
    if size == 0:
        return 0.0
    ours = np.asarray(ours[:size], dtype=np.float32)
    theirs = np.asarray(theirs[:size], dtype=np.float32)
    scale = np.spacing(np.maximum(np.abs(ours), np.abs(theirs)))
    return float(np.max(np.abs(ours.astype(np.float64) - theirs.astype(np.float64)) / scale))


def _close(ours, theirs):
    return len(ours) == len(theirs) and bool(np.allclose(theirs, ours, rtol=RELATIVE_TOLERANCE, atol=0.0))


def agreement_row(dim, count, filtered, queries, vectors, mask, ours, numpy_search, faiss_search, totals):
    """One row of the agreement table; also adds this row's counts into the totals dict."""
    exact = in_filter = 0
    faiss_same_ids = faiss_close = numpy_same_ids = 0
    faiss_ulps = numpy_ulps = 0.0
    for query in queries:
        hits = ours(query)
        our_scores = np.array([score for score, _ in hits], dtype=np.float32)
        our_ids = np.array([identifier for _, identifier in hits], dtype=np.int64)
        exact += bool(np.array_equal(sequential_scores(vectors, our_ids, query), our_scores))
        in_filter += mask is None or bool(np.all(mask[our_ids]))
        numpy_scores, numpy_ids = numpy_search(query)
        numpy_same_ids += set(numpy_ids.tolist()) == set(our_ids.tolist())
        numpy_ulps = max(numpy_ulps, _ulps(our_scores, numpy_scores))
        if faiss_search is not None:
            faiss_scores, faiss_ids = faiss_search(query)
            faiss_scores, faiss_ids = faiss_scores[0], faiss_ids[0]
            found = faiss_ids >= 0  # FAISS pads with -1 when fewer than k pass
            faiss_scores, faiss_ids = faiss_scores[found], faiss_ids[found]
            faiss_same_ids += set(faiss_ids.tolist()) == set(our_ids.tolist())
            faiss_close += _close(our_scores, faiss_scores)
            faiss_ulps = max(faiss_ulps, _ulps(our_scores, faiss_scores))
    total = len(queries)
    totals["queries"] += total
    totals["exact"] += exact
    totals["faiss_ids"] += faiss_same_ids
    totals["faiss_close"] += faiss_close
    totals["faiss_ulps"] = max(totals["faiss_ulps"], faiss_ulps)
    exact_cell = f"{exact}/{total}"
    if mask is not None and in_filter != total:
        exact_cell += f" (hits outside the filter in {total - in_filter})"
    faiss_cells = ([f"{faiss_same_ids}/{total}", f"{faiss_ulps:.1f}", f"{faiss_close}/{total}"]
                   if faiss_search is not None else ["—", "—", "—"])
    return [dim, f"{count:,}", "10%" if filtered else "none", total, exact_cell, *faiss_cells,
            f"{numpy_same_ids}/{total}", f"{numpy_ulps:.1f}"]
