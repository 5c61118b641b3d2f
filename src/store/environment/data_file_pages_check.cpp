#include <fcntl.h>
#include <lmdb.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "store/environment/open_checks.h"
#include "store/environment/data_file_reads.h"
#include "store/environment/lmdb_file_layout.h"
#include "store/environment/lmdb_handles.h"
#include "store/environment/snapshot_walk.h"
#include "store/store_error.h"

namespace tarnu_vec {
namespace {

using namespace lmdb_file;

// A writer of another process may overwrite the meta page while it is read.
constexpr int SNAPSHOT_ATTEMPTS = 4;

// The byte at which `page` ends, or nothing when no 64-bit offset reaches it.
std::optional<std::uint64_t> end_of_page(std::uint64_t page, std::uint64_t page_size) {
  std::uint64_t end = 0;
  if (page == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(page + 1, page_size, &end)) {
    return std::nullopt;
  }
  return end;
}

// Fails harmlessly (no space, no support): the file is whole without it.
void extend(int fd, std::uint64_t size, std::uint64_t end) {
  if (end <= size || end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  // Past the process's file size limit the kernel would send SIGXFSZ rather than fail.
  if (struct rlimit limit; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                           end > limit.rlim_cur) {
    return;
  }
  (void)::fallocate(fd, 0, static_cast<off_t>(size), static_cast<off_t>(end - size));
}

std::uint64_t file_size(int fd) {
  struct stat file;
  if (::fstat(fd, &file) != 0) throw StoreError::lmdb(errno);
  return static_cast<std::uint64_t>(file.st_size);
}

}  // namespace

void check_data_file_pages(ShardEnvironment& env, const std::string& path) {
  MDB_envinfo info;
  MDB_stat stat;
  if (const int rc = mdb_env_info(env.get(), &info); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  if (const int rc = env.read_statistics(&stat); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  int fd = -1;
  if (const int rc = mdb_env_get_fd(env.get(), &fd); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
  const std::uint32_t page_size = stat.ms_psize;
  auto last_page_end = [&](std::uint64_t last_page) {
    const std::optional<std::uint64_t> end = end_of_page(last_page, page_size);
    if (!end) {
      throw damaged_data_file(path, "its last used page " + std::to_string(last_page) + " lies past any map of " +
                              std::to_string(page_size) + "-byte pages");
    }
    return *end;
  };
  const std::uint64_t needed = last_page_end(info.me_last_pgno);
  if (file_size(fd) >= needed) return;

  for (int attempt = 0; attempt < SNAPSHOT_ATTEMPTS; ++attempt) {
    Transaction txn;
    if (const int rc = txn.begin(env, MDB_RDONLY); rc != MDB_SUCCESS) throw StoreError::lmdb(rc);
    const auto metas = read_metas(fd, page_size);
    if (!metas) break;  // LMDB read them at open: doubtful, not damaged
    const std::size_t current = read_meta(metas->at(0).data()).txnid == mdb_txn_id(txn.get()) ? 0 : 1;
    const Meta meta = read_meta(metas->at(current).data());
    if (meta.txnid != mdb_txn_id(txn.get())) continue;  // overwritten by a later commit
    if (meta.magic != META_MAGIC || meta.page_size != page_size) break;
    const std::uint64_t end = last_page_end(meta.last_page);
    const std::uint64_t size = file_size(fd);
    if (size >= end) return;
    const std::string damage = find_missing_snapshot_page(fd, size, page_size, meta.free_root, meta.main_root);
    if (!damage.empty()) {
      const auto again = read_metas(fd, page_size);
      if (!again || again->at(current) != metas->at(current)) continue;  // it may have been read half written
      throw damaged_data_file(path, damage);
    }
    extend(fd, size, end);
    return;
  }
  // Doubtful: it opens, and a page below its last that it lacks reads as zeros.
  extend(fd, file_size(fd), needed);
}

}  // namespace tarnu_vec
