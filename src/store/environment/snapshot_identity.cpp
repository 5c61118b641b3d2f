/*
 * Builds a snapshot's identity from the data file itself: the file's fstat fields, the meta page
 * that read_snapshot_meta finds for the snapshot, and the main tree's root page, each read with
 * pread; any failed or short step gives nothing.
 */
#include "store/environment/snapshot_identity.h"

#include <sys/stat.h>

namespace tarnu_vec {

using namespace lmdb_file;

std::optional<SnapshotIdentity> identify_snapshot(int fd, std::uint32_t page_size, std::uint64_t snapshot,
                                                  const MDB_stat& main) {
  // The file's state first: a write after it shows in a later identity.
  struct stat file;
  if (::fstat(fd, &file) != 0) return std::nullopt;
  const std::optional<MetaPage> meta = read_snapshot_meta(fd, page_size, snapshot, database_counts(main));
  if (!meta) return std::nullopt;
  SnapshotIdentity identity{*meta,
                            {},
                            static_cast<std::uint64_t>(file.st_dev),
                            static_cast<std::uint64_t>(file.st_ino),
                            static_cast<std::uint64_t>(file.st_size),
                            file.st_mtim.tv_sec * 1'000'000'000LL + file.st_mtim.tv_nsec,
                            file.st_ctim.tv_sec * 1'000'000'000LL + file.st_ctim.tv_nsec};
  // An empty main tree has root NO_PAGE and leaves `root` empty.
  if (const std::uint64_t root = read_meta(meta->data()).main_root; root != NO_PAGE) {
    identity.root.resize(page_size);
    std::uint64_t at = 0;
    std::size_t got = 0;
    // The root page's offset is its number times the page size (root 3 of 4096-byte pages reads
    // from 12288); an offset that overflows, or a page the file does not hold whole, gives
    // nothing.
    if (__builtin_mul_overflow(root, page_size, &at) || read_bytes(fd, identity.root.data(), page_size, at, &got) != 0 ||
        got != page_size) {
      return std::nullopt;
    }
  }
  return identity;
}

}  // namespace tarnu_vec
