import os

import pytest

import tarnu_vec


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running reliability check (deselect with -m 'not slow')")
    config.addinivalue_line("markers", "concurrency: many threads on one store (the race-detector run selects these)")


def pytest_collection_modifyitems(config, items):
    """Slow checks run when asked for: TARNU_VEC_SLOW=1, or a -m expression."""
    if os.environ.get("TARNU_VEC_SLOW") == "1" or config.getoption("markexpr"):
        return
    skip = pytest.mark.skip(reason="slow: set TARNU_VEC_SLOW=1 or select with -m slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def open_store(tmp_path):
    """Opens (or reopens) the store under tmp_path/db."""

    def opener(num_shards=5, map_size=200_000_000, path=None):
        return tarnu_vec.TarnuVec(str(path or tmp_path / "db"), num_shards, map_size)

    return opener


@pytest.fixture
def store_path(tmp_path):
    return str(tmp_path / "db")


def shard_dirs(base_path, num_shards):
    return [os.path.join(base_path, f"shard_{i}") for i in range(num_shards)]
