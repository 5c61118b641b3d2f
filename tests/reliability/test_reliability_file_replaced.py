"""A data.mdb overwritten in place while the store is open: another store's file
with the same transaction id copied over it, an older backup restored, or a leaf
page changed. LMDB does not support it, but the pages that calls judge a
dimension by are then the new file's, and a call that does not fit them must be
refused: no call may append records of one dimension to pages of another."""

import pytest

from child_process import run_python
from shard_files import shard_entries

OLD_DIM, NEW_DIM = 4, 8

# Opens a one-shard store in argv[1] whose vectors are of OLD_DIM and which
# notes its pages' summary for the snapshot it ends at; makes the new file
# (argv[2]: "backup", "forged leaf", or "foreign" with a map of argv[3] bytes)
# and writes it over data.mdb in place; then tries one store_flat_vectors of
# each dimension and prints what each did.
REPLACE = """
    import os, sys, time
    import lmdb
    import numpy as np
    import tarnu_vec
    from shard_files import data_file, leaf_node_of, node_data, read_meta, set_node_data_size
    OLD_DIM, NEW_DIM = %d, %d
    base, kind = sys.argv[1], sys.argv[2]
    path = data_file(base, 0)
    s = tarnu_vec.TarnuVec(base, 1, 1 << 26)

    def vectors(dim, first, count):
        return np.full((count, dim), first, dtype=np.float32), list(range(first, first + count))

    def txnid():
        return read_meta(path)[2]

    if kind == "backup":
        # The backup holds NEW_DIM pages; the store then empties and refills
        # with OLD_DIM pages, ending at a snapshot of the backup's parity, whose
        # meta page LMDB then reads from the restored file.
        s.store_flat_vectors(*vectors(NEW_DIM, 0, 300))
        new_file = open(path, "rb").read()
        backup_txnid = txnid()
        s.delete_flat_vectors(list(range(300)), NEW_DIM)
        s.compact_vectors(NEW_DIM)
        while (txnid() + 1) %% 2 != backup_txnid %% 2:
            s.store_data(["parity"], [10**6])
        s.store_flat_vectors(*vectors(OLD_DIM, 1000, 10))
    elif kind == "forged leaf":
        # Records enough for a tree of two levels, whose root then stays as it
        # is when a leaf below it changes.
        s.store_data([b"r" * 100] * 400, list(range(10**5, 10**5 + 400)))
        s.store_flat_vectors(*vectors(OLD_DIM, 1000, 3 * 256))
        new_file = None
    else:
        s.store_flat_vectors(*vectors(OLD_DIM, 1000, 10))
        # Another store's file of NEW_DIM pages, committed as often as this one.
        other = os.path.join(os.path.dirname(base), "other")
        env = lmdb.open(other, map_size=int(sys.argv[3]))
        records = b""
        for ident in range(txnid()):
            records += ident.to_bytes(8, "little") + np.full(NEW_DIM, 2, dtype="<f4").tobytes()
            with env.begin(write=True) as txn:
                txn.put(b"p" + (0).to_bytes(4, "big"), records)
        env.close()
        assert read_meta(os.path.join(other, "data.mdb"))[2] == txnid()
        new_file = open(os.path.join(other, "data.mdb"), "rb").read()
    # The summary is noted for this snapshot, and a call of OLD_DIM uses it.
    s.store_flat_vectors(*vectors(OLD_DIM, 2000, 0))
    time.sleep(0.05)  # past a coarse tick of the file system's clock, which stamps the change
    if new_file is None:
        # The first page's 256 records of 24 bytes, as 154 of 40: neither
        # dimension fits it, nor the other pages.
        node = leaf_node_of(path, b"p" + (0).to_bytes(4, "big"))
        assert node_data(path, node)[1] == 256 * (8 + 4 * OLD_DIM)
        set_node_data_size(path, node, 154 * (8 + 4 * NEW_DIM))
    else:
        with open(path, "r+b") as file:
            file.write(new_file)
            file.truncate()
    for dim, first in ((OLD_DIM, 3000), (NEW_DIM, 4000)):
        try:
            s.store_flat_vectors(*vectors(dim, first, 3))
        except ValueError as error:
            print(dim, "refused")
        else:
            print(dim, "accepted")
""" % (OLD_DIM, NEW_DIM)


@pytest.mark.parametrize(
    "kind, map_size, new_dim_accepted",
    [("backup", 0, True), ("foreign", 1 << 24, True),
     ("foreign", 1 << 26, True),  # the store's map size: meta pages as its own
     ("forged leaf", 0, False)],
    ids=["an older backup", "another store's file", "another store's file of the store's map size",
         "a leaf page below the same root"],
)
def test_a_file_written_over_the_open_one_is_judged_by_its_own_pages(tmp_path, kind, map_size, new_dim_accepted):
    base = str(tmp_path / "db")
    child = run_python(REPLACE, base, kind, map_size)
    assert child.returncode == 0, child.stderr
    new_dim = "accepted" if new_dim_accepted else "refused"
    assert child.stdout.split("\n")[:2] == [f"{OLD_DIM} refused", f"{NEW_DIM} {new_dim}"], child.stdout
    pages = [value for key, value in shard_entries(base, 0) if len(key) == 5 and key[:1] == b"p"]
    if not new_dim_accepted:
        assert [len(page) for page in pages] == [154 * (8 + 4 * NEW_DIM), 6144, 6144]  # as forged, nothing added
        return
    record_len = 8 + 4 * NEW_DIM
    assert pages and all(len(page) % record_len == 0 and len(page) <= 256 * record_len for page in pages)
    appended = [page[offset:offset + 8] for page in pages for offset in range(0, len(page), record_len)]
    assert [int.from_bytes(ident, "little") for ident in appended][-3:] == [4000, 4001, 4002]
