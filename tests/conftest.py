import pytest

import tarnu_vec


@pytest.fixture
def store(tmp_path):
    return tarnu_vec.TarnuVec(str(tmp_path / "db"))


@pytest.fixture
def one_shard_store(tmp_path):
    return tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=1)


@pytest.fixture
def shard_items():
    """Reads a shard's main database with the lmdb package: [(key, value)] in key order."""
    import lmdb

    def read(base_path, shard):
        env = lmdb.open(f"{base_path}/shard_{shard}", readonly=True, lock=False, map_size=0, max_dbs=0)
        try:
            with env.begin() as txn:
                return [(bytes(key), bytes(value)) for key, value in txn.cursor()]
        finally:
            env.close()

    return read
