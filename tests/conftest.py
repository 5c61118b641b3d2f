import pytest

import tarnu_vec


@pytest.fixture
def store(tmp_path):
    return tarnu_vec.TarnuVec(str(tmp_path / "db"))


@pytest.fixture
def one_shard_store(tmp_path):
    return tarnu_vec.TarnuVec(str(tmp_path / "db"), num_shards=1)
