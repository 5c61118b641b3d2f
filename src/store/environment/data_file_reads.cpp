/*
 * Reads a shard's data file with pread, retrying interrupted and partial reads, and builds on that
 * to fetch both meta pages or the one meta page of a given snapshot. Any read error, short read or
 * mismatching field gives callers nothing rather than an error code. It also words the error that
 * refuses a damaged file.
 */
#include "store/environment/data_file_reads.h"

#include <unistd.h>

#include <cerrno>

namespace tarnu_vec {

using namespace lmdb_file;

// Loops until `size` bytes arrive or the file ends; a return of 0 with *got below `size` means end
// of file, which the caller must check.
int read_bytes(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::pread(fd, buffer + *got, size - *got, static_cast<off_t>(offset + *got));
    // An interrupted read is retried at the same offset without counting any bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<MetaPages> read_metas(int fd, std::uint32_t page_size) {
  std::array<std::array<unsigned char, META_SIZE>, 2> metas;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    std::size_t got = 0;
    // A short read counts as failure too, so both pages are always whole when returned.
    if (read_bytes(fd, metas[i].data(), META_SIZE, i * page_size, &got) != 0 || got != META_SIZE) return std::nullopt;
  }
  return metas;
}

std::optional<MetaPage> read_snapshot_meta(int fd, std::uint32_t page_size, std::uint64_t txnid,
                                           const DatabaseCounts& main) {
  MetaPage page;
  std::size_t got = 0;
  // LMDB writes the meta of snapshot t into page t % 2.
  if (read_bytes(fd, page.data(), page.size(), (txnid & 1) * std::uint64_t{page_size}, &got) != 0 ||
      got != page.size()) {
    return std::nullopt;
  }
  const Meta meta = read_meta(page.data());
  // The main database's counts must also match the transaction's view, which catches a page from
  // another commit or another file that shares the txnid.
  if (meta.magic != META_MAGIC || meta.txnid != txnid || meta.page_size != page_size ||
      read_database_counts(page.data() + META_MAIN_DATABASE) != main) {
    return std::nullopt;
  }
  return page;
}

StoreError damaged_data_file(const std::string& path, const std::string& why) {
  return StoreError::lmdb_described(path + "/data.mdb is damaged: " + why);
}

}  // namespace tarnu_vec
