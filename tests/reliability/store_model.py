"""A model of one store kept in plain Python, and independent reference answers.

The reliability tests drive a store and this model side by side, then compare
what the store returns with what the model says it must return.
"""

import operator
import pickle
import struct

import numpy as np

import tarnu_vec

HAS_VECTORS = all(
    hasattr(tarnu_vec.TarnuVec, name)
    for name in ("store_flat_vectors", "search_flat", "delete_flat_vectors", "compact_vectors")
)
HAS_INDEX = all(hasattr(tarnu_vec.TarnuVec, name) for name in ("batch_index_insert", "batch_index_delete"))
HAS_FILTER = HAS_INDEX and hasattr(tarnu_vec.TarnuVec, "get_ids_from_filter")

TOMBSTONE_ID = -(2**63)
ID_BYTES = 8


def exact_scores(query, vectors):
    """Dot products as a sequential float32 sum, the products added in column order."""
    vectors = np.asarray(vectors, dtype=np.float32).reshape(-1, len(query))
    scores = np.zeros(vectors.shape[0], dtype=np.float32)
    for column, value in enumerate(np.asarray(query, dtype=np.float32)):
        scores = scores + vectors[:, column] * value
    return scores


def ranked(hits):
    """(score, id) pairs in a canonical order: best score first, ties by id."""
    return sorted(((float(score), int(ident)) for score, ident in hits), key=lambda hit: (-hit[0], hit[1]))


def reference_hits(query, records):
    """Every live (score, id) pair of `records`, a list of (id, vector)."""
    if not records:
        return []
    ids = [ident for ident, _ in records]
    scores = exact_scores(query, [vector for _, vector in records])
    return ranked(zip(scores.tolist(), ids))


def index_key(term, ident):
    return term.encode("utf-8") + b"|" + struct.pack("<q", ident)


def range_prefix(low):
    colon = low.find(b":")
    return b"" if colon < 0 else low[: colon + 1]


class FilterResult:
    """A set of identifiers, or every identifier but those (negated)."""

    def __init__(self, ids, negated=False):
        self.ids = frozenset(ids)
        self.negated = negated


def _and(children):
    if not children:
        return FilterResult(())
    acc = children[0]
    for child in children[1:]:
        if not acc.negated and not child.negated:
            acc = FilterResult(acc.ids & child.ids)
        elif not acc.negated:
            acc = FilterResult(acc.ids - child.ids)
        elif not child.negated:
            acc = FilterResult(child.ids - acc.ids)
        else:
            acc = FilterResult(acc.ids | child.ids, True)
    return acc


def _or(children):
    if not children:
        return FilterResult(())
    acc = children[0]
    for child in children[1:]:
        if not acc.negated and not child.negated:
            acc = FilterResult(acc.ids | child.ids)
        elif not acc.negated:
            acc = FilterResult(child.ids - acc.ids, True)
        elif not child.negated:
            acc = FilterResult(acc.ids - child.ids, True)
        else:
            acc = FilterResult(acc.ids & child.ids, True)
    return acc


def _as_op(value):
    op = operator.index(value)
    if not 0 <= op <= 255:
        raise OverflowError("out of range integral type conversion attempted")
    if op > 4:
        raise ValueError("Invalid OpCode")
    return op


def _as_text(value):
    if not isinstance(value, str):
        raise TypeError(f"'{type(value).__qualname__}' object cannot be converted to 'str'")
    return value.encode("utf-8")


def parse_filter(node):
    """The parsed tree, or the exception a malformed tree raises (depth first, left to right)."""
    if not isinstance(node, tuple):
        raise TypeError(f"'{type(node).__qualname__}' object cannot be converted to 'tuple'")
    op = _as_op(node[0])
    if op == 0:
        return ("term", _as_text(node[1]))
    if op == 1:
        low = _as_text(node[1])
        return ("range", low, _as_text(node[2]))
    if op in (2, 3):
        children = node[1]
        if not isinstance(children, list):
            raise TypeError(f"'{type(children).__qualname__}' object cannot be converted to 'list'")
        return ("and" if op == 2 else "or", [parse_filter(child) for child in children])
    return ("not", parse_filter(node[1]))


def evaluate_filter(parsed, keys):
    """A FilterResult over the index keys `keys` (a set of bytes)."""
    kind = parsed[0]
    if kind == "term":
        wanted = parsed[1] + b"|"
        return FilterResult(
            struct.unpack("<q", key[-ID_BYTES:])[0]
            for key in keys
            if len(key) == len(wanted) + ID_BYTES and key.startswith(wanted)
        )
    if kind == "range":
        low, high = parsed[1], parsed[2]
        prefix = range_prefix(low)
        return FilterResult(
            struct.unpack("<q", key[-ID_BYTES:])[0]
            for key in keys
            if low <= key < high and key.startswith(prefix) and len(key) > ID_BYTES
        )
    if kind == "not":
        child = evaluate_filter(parsed[1], keys)
        return FilterResult(child.ids, not child.negated)
    children = [evaluate_filter(child, keys) for child in parsed[1]]
    return _and(children) if kind == "and" else _or(children)


class StoreModel:
    """What one store must hold: objects, vector records and index entries.

    Vector records are kept per identifier as a list of live vectors, in the
    order stored; deleting an identifier tombstones all of them.
    """

    def __init__(self):
        self.objects = {}
        self.vectors = {}
        self.index_keys = set()
        self.tombstoned = 0  # records deleted and not yet compacted away

    def store_data(self, objects, ids):
        for obj, ident in zip(objects, ids):
            self.objects[ident] = obj

    def delete_data(self, ids):
        for ident in ids:
            self.objects.pop(ident, None)

    def store_flat_vectors(self, rows, ids):
        for row, ident in zip(rows, ids):
            if ident == TOMBSTONE_ID:  # reads as deleted from the start
                self.tombstoned += 1
                continue
            self.vectors.setdefault(ident, []).append(np.array(row, dtype=np.float32))

    def delete_flat_vectors(self, ids):
        for ident in set(ids):
            self.tombstoned += len(self.vectors.pop(ident, []))

    def batch_index_insert(self, entries):
        self.index_keys.update(index_key(term, ident) for term, ident in entries)

    def batch_index_delete(self, entries):
        self.index_keys.difference_update(index_key(term, ident) for term, ident in entries)

    def live_records(self, ids=None):
        chosen = self.vectors if ids is None else {i: self.vectors[i] for i in ids if i in self.vectors}
        return [(ident, vector) for ident, vectors in chosen.items() for vector in vectors]

    def filter_ids(self, tree):
        return evaluate_filter(parse_filter(tree), self.index_keys)


def store_answers(store, ids, terms, dim):
    """What a store answers about `ids` and `terms` (every call reads all it names)."""
    answers = [store.get_data_count(), [pickle.dumps(obj) for obj in store.get_data(ids)]]
    if HAS_FILTER:
        answers.append([sorted(store.get_ids_from_filter((0, term)).to_list()) for term in terms])
    if HAS_VECTORS:
        answers.append(ranked(store.search_flat(np.ones(dim, dtype=np.float32), None, 100_000)))
    return answers
