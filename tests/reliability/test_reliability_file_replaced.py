"""A data.mdb overwritten in place while the store is open: another store's file
with the same transaction id copied over it, or an older backup restored. LMDB
does not support it, but the pages that calls judge a dimension by are then the
new file's, and a call of the old pages' dimension must be refused: no call may
append records of one dimension to pages of another."""

import os
import shutil

import lmdb
import pytest

from child_process import run_python
from shard_files import data_file, read_meta, shard_entries

OLD_DIM, NEW_DIM = 4, 8

# Opens a one-shard store in argv[1] whose vectors are of OLD_DIM and which
# notes its pages' summary for the snapshot it ends at; makes the new file
# (argv[2]: "foreign" or "backup") and writes it over data.mdb in place; then
# tries one store_flat_vectors of each dimension and prints what each did.
REPLACE = """
    import os, shutil, sys
    import lmdb
    import numpy as np
    import tarnu_vec
    from shard_files import data_file, read_meta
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
        backup = open(path, "rb").read()
        backup_txnid = txnid()
        s.delete_flat_vectors(list(range(300)), NEW_DIM)
        s.compact_vectors(NEW_DIM)
        while (txnid() + 1) %% 2 != backup_txnid %% 2:
            s.store_data(["parity"], [10**6])
        s.store_flat_vectors(*vectors(OLD_DIM, 1000, 10))
        new_file = backup
    else:
        s.store_flat_vectors(*vectors(OLD_DIM, 1000, 10))
        # Another store's file of NEW_DIM pages, committed as often as this one.
        other = os.path.join(os.path.dirname(base), "other")
        env = lmdb.open(other, map_size=1 << 24)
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


@pytest.mark.parametrize("kind", ["foreign", "backup"])
def test_a_file_written_over_the_open_one_is_judged_by_its_own_pages(tmp_path, kind):
    base = str(tmp_path / "db")
    child = run_python(REPLACE, base, kind)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split("\n")[:2] == [f"{OLD_DIM} refused", f"{NEW_DIM} accepted"], child.stdout
    record_len = 8 + 4 * NEW_DIM
    pages = [value for key, value in shard_entries(base, 0) if len(key) == 5 and key[:1] == b"p"]
    assert pages and all(len(page) % record_len == 0 and len(page) <= 256 * record_len for page in pages)
    appended = [page[offset:offset + 8] for page in pages for offset in range(0, len(page), record_len)]
    assert [int.from_bytes(ident, "little") for ident in appended][-3:] == [4000, 4001, 4002]
