"""Opening the stores under test, and telling which tarnu_vec methods exist."""

import shutil

import tarnu_vec

# Per shard; LMDB files grow only as far as they are written.
MAP_SIZE = 1 << 34


def open_store(path, num_shards):
    return tarnu_vec.TarnuVec(str(path), num_shards=num_shards, map_size=MAP_SIZE)


def missing_methods(*names):
    """The names that this build of tarnu_vec.TarnuVec lacks, in the given order."""
    return [name for name in names if not hasattr(tarnu_vec.TarnuVec, name)]


def missing_note(names):
    return "this build of tarnu_vec has no " + ", ".join(f"`{name}`" for name in names)


def fresh_directory(path):
    """An empty directory at path (removed first if it exists)."""
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def import_faiss():
    try:
        import faiss
    except ImportError:
        return None
    return faiss
