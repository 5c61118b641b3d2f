"""store_flat_vectors against FAISS `add` and against writing the same pages with the `lmdb` package."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .section import PeerBench
from .stores import MAP_SIZE, fresh_directory, import_faiss, open_store
from .timing import format_ratio, format_seconds, time_fresh_calls

FULL_CASES = [(100_000, 128), (1_000_000, 128), (100_000, 768)]
QUICK_CASES = [(20_000, 128)]
RECORDS_PER_PAGE = 256


def open_lmdb_shards(directory, num_shards):
    """LMDB environments set up as tarnu_vec sets up its shards."""
    import lmdb

    return [
        lmdb.open(str(directory / f"shard_{shard}"), map_size=MAP_SIZE, max_readers=2048, max_dbs=1,
                  map_async=True, lock=True)
        for shard in range(num_shards)
    ]


def write_vector_pages(environments, vectors, ids):
    """Routes rows to shards by id, lays out (id, vector) records, and puts 256-record pages.

    Keys and bytes are those of tarnu_vec's pages; one write transaction per shard,
    one thread per shard.
    """
    num_shards = len(environments)
    record = np.dtype([("id", "<i8"), ("vector", "<f4", (vectors.shape[1],))])
    page_bytes = RECORDS_PER_PAGE * record.itemsize
    shard_of_row = np.abs(ids) % num_shards

    def write_shard(shard):
        rows = np.flatnonzero(shard_of_row == shard)
        records = np.empty(rows.size, dtype=record)
        records["id"] = ids[rows]
        records["vector"] = vectors[rows]
        raw = memoryview(records.tobytes())
        with environments[shard].begin(write=True) as txn:
            for page, start in enumerate(range(0, len(raw), page_bytes)):
                txn.put(b"p" + page.to_bytes(4, "big"), raw[start:start + page_bytes])

    with ThreadPoolExecutor(max_workers=num_shards) as pool:
        list(pool.map(write_shard, range(num_shards)))


class IngestBench(PeerBench):
    def __init__(self, report, work_dir, threads, quick):
        super().__init__(report, work_dir, threads)
        self.cases = QUICK_CASES if quick else FULL_CASES
        self.runs = 2 if quick else 3
        self.faiss = import_faiss()

    def run(self):
        report = self.report
        report.heading(2, "Ingest: store_flat_vectors against FAISS add and raw LMDB page writes")
        if self.skipped_for_missing("ingest", ("store_flat_vectors",), "the ingest comparison"):
            return
        try:
            import lmdb  # noqa: F401
        except ImportError:
            lmdb = None
        report.paragraph(
            f"Median of {self.runs} runs, each into an empty target. tarnu_vec: `store_flat_vectors(vectors, ids)` "
            f"into a new store of {self.threads} shards (ids 0..n-1 as a list made before timing). FAISS: "
            "`IndexFlatIP.add(vectors)` (in memory, nothing written to disk). lmdb package: the same page keys "
            f"and bytes, built with NumPy and written with `txn.put`, one write transaction per shard and one "
            f"thread per shard, into {self.threads} environments opened with tarnu_vec's settings. "
            "Both LMDB writers end each shard with a synchronous commit.")
        rows = []
        for count, dim in self.cases:
            print(f"[ingest] {count:,} x {dim}", flush=True)
            rng = np.random.default_rng(count + dim)
            vectors = rng.standard_normal((count, dim), dtype=np.float32)
            id_list = list(range(count))
            ids = np.arange(count, dtype=np.int64)
            target = self.work_dir / "ingest"
            writers = {"tarnu_vec": (lambda: open_store(fresh_directory(target), self.threads),
                                     lambda store: store.store_flat_vectors(vectors, id_list))}
            if self.faiss is not None:
                writers["FAISS"] = (lambda: self.faiss.IndexFlatIP(dim), lambda index: index.add(vectors))
            if lmdb is not None:
                writers["lmdb"] = (lambda: open_lmdb_shards(fresh_directory(target), self.threads),
                                   lambda environments: write_vector_pages(environments, vectors, ids))
            times = time_fresh_calls(writers, self.runs)
            fresh_directory(target)
            ours = times["tarnu_vec"]
            rows.append([
                f"{count:,}", dim,
                *(format_seconds(times[name]) if name in times else "—" for name in ("tarnu_vec", "FAISS", "lmdb")),
                *(format_ratio(times[name], ours) if name in times else "—" for name in ("FAISS", "lmdb")),
                f"{count / ours:,.0f}",
            ])
            self.headlines.append(
                f"store_flat_vectors, {count:,} x {dim}: {format_seconds(ours)}; "
                + ", ".join(f"{name} ÷ tarnu_vec {format_ratio(times[name], ours)}"
                            for name in ("FAISS", "lmdb") if name in times) + ".")
            print(f"[ingest] {count:,} x {dim}: "
                  + "  ".join(f"{name} {format_seconds(s)}" for name, s in times.items()), flush=True)
        report.table(["vectors", "dim", "tarnu_vec", "FAISS add", "lmdb pages", "FAISS ÷ tarnu_vec",
                      "lmdb ÷ tarnu_vec", "tarnu_vec vectors/s"], rows)
        if self.faiss is None:
            report.paragraph("FAISS not measured: `faiss` does not import (install faiss-cpu).")
        if lmdb is None:
            report.paragraph("Raw page writes not measured: the `lmdb` package does not import.")
