"""Type stubs for tarnu_vec, a persistent store of objects, vectors and a term index over LMDB shards."""

from typing import Any, Literal, Never, Sequence, SupportsIndex, TypeAlias, Union, final

import numpy as np
import numpy.typing as npt

__all__ = ["TarnuVec", "TarnuIterator"]

# Counts, dimensions, k and identifiers are read with __index__: int, bool,
# np.int64, np.uint8 and the like. Identifiers come in any sequence but a str
# (a list, a tuple, a range) or in a one-dimensional NumPy integer array.
Identifiers: TypeAlias = Union[Sequence[SupportsIndex], np.ndarray[tuple[int], np.dtype[np.integer[Any]]]]

# float32 arrays: the query is one-dimensional, the stored data two-dimensional.
QueryVector: TypeAlias = np.ndarray[tuple[int], np.dtype[np.float32]]
VectorRows: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.float32]]

# An index entry is a tuple of exactly two items (a NamedTuple too): the term and
# the identifier.
IndexEntry: TypeAlias = tuple[str, SupportsIndex]

# A filter tree: (0, term), (1, low, high), (2, [nodes]), (3, [nodes]) or (4, node).
# The module ignores items after those an op code reads, so each node may carry
# more. Op codes are int literals here: the module also takes np.int64(0) and
# other __index__ objects, which no literal type can name.
TermNode: TypeAlias = tuple[Literal[0], str, *tuple[object, ...]]
RangeNode: TypeAlias = tuple[Literal[1], str, str, *tuple[object, ...]]
AndOrNode: TypeAlias = tuple[Literal[2, 3], list["FilterTree"], *tuple[object, ...]]
NotNode: TypeAlias = tuple[Literal[4], "FilterTree", *tuple[object, ...]]
# No value has this type (its last item is Never). It is the one fixed-length
# tuple in FilterTree, so mypy takes it as the context of every tuple literal
# written where a FilterTree goes: the op codes infer as literals, and a nested
# list infers as list[FilterTree] rather than as a list of its items' own type.
_FilterContext: TypeAlias = tuple[Literal[0, 1, 2, 3, 4], Union[str, list["FilterTree"], "_FilterContext"], str, Never]
FilterTree: TypeAlias = Union[TermNode, RangeNode, AndOrNode, NotNode, _FilterContext]

@final
class TarnuIterator:
    """The identifiers selected by a filter tree, as get_ids_from_filter returns them."""

    def to_list(self) -> list[int]: ...
    def __len__(self) -> int: ...

@final
class TarnuVec:
    def __new__(cls, base_path: str, num_shards: SupportsIndex = 5, map_size: SupportsIndex = 200000000000) -> "TarnuVec": ...
    def close(self) -> None: ...
    def get_ids_from_filter(self, filter_tree: FilterTree) -> TarnuIterator: ...
    def search_flat(
        self,
        query_vector: QueryVector,
        filter_obj: TarnuIterator | None = None,
        k: SupportsIndex = 10,
    ) -> list[tuple[float, int]]: ...
    def store_flat_vectors(self, data: VectorRows, identifiers: Identifiers) -> None: ...
    def delete_flat_vectors(self, identifiers: Identifiers, dim: SupportsIndex) -> None: ...
    def batch_index_insert(self, entries: Sequence[IndexEntry]) -> None: ...
    def batch_index_delete(self, entries: Sequence[IndexEntry]) -> None: ...
    def store_data(self, data: Sequence[object] | npt.NDArray[Any], identifiers: Identifiers) -> None: ...
    def get_data(self, identifiers: Identifiers) -> list[Any]: ...
    def delete_data(self, identifiers: Identifiers) -> None: ...
    def get_data_count(self) -> int: ...
    def compact_vectors(self, dim: SupportsIndex) -> int: ...
